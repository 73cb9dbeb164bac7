"""Repository operations of the back end (stand-in).

The application's own module talks to the GitHub service. This stand-in
reaches no network: it checks its arguments the way the service would refuse
them and answers with values made from them.
"""
import hashlib
import itertools
import os

from dorv.files.exceptions import UserError

_issue_numbers = itertools.count(1)
ISSUE_TYPES = ("bug", "feature", "question")


def _check_repo(github_token, repo_name):
    if not github_token:
        raise ValueError("A GitHub token is required")
    if not repo_name or "/" in repo_name:
        raise ValueError("Invalid repository name: %r" % (repo_name,))


def _export(github_token, repo_name, full_path, parts, commit_message):
    _check_repo(github_token, repo_name)
    if not os.path.isdir(full_path):
        raise UserError("The folder %s doesn't exist" % full_path)
    digest = hashlib.sha1()
    for part in [repo_name, full_path, commit_message, *parts]:
        digest.update(repr(part).encode("utf-8"))
    return digest.hexdigest(), "https://github.com/%s" % repo_name


def export_repo_basic(github_token, repo_name, full_path, include_trained, data_paths, commit_message=""):
    return _export(github_token, repo_name, full_path, [bool(include_trained), list(data_paths)], commit_message)


def export_repo_advanced(github_token, repo_name, full_path, tensorfiles_list, datafiles_list, data_paths,
                         commit_message=""):
    parts = [list(tensorfiles_list), list(datafiles_list), list(data_paths)]
    return _export(github_token, repo_name, full_path, parts, commit_message)


def import_repo(path, url, overwrite=False):
    if not str(url).startswith("https://github.com/"):
        raise ValueError("Not a GitHub repository URL: %s" % url)
    if os.path.isdir(path) and os.listdir(path) and not overwrite:
        raise UserError("The folder %s isn't empty" % path)
    os.makedirs(path, exist_ok=True)
    return path


def create_issue(github_token, issue_type, title, body):
    if not github_token:
        raise ValueError("A GitHub token is required")
    if issue_type not in ISSUE_TYPES:
        raise ValueError("Unknown issue type: %r" % (issue_type,))
    return next(_issue_numbers)

"""restart_celery of dorv.api.management.commands.reloadrunner in plain Python."""
import shlex
import subprocess


def restart_celery():
    subprocess.call(shlex.split('pkill -f "celery -A dorv worker"'))
    subprocess.call(shlex.split("celery -A dorv worker --hostname dorvworker --loglevel=DEBUG --queues=dorv"))

"""run_on_main_thread of dorv.files.utils.procs in plain Python: the path of
a caller on its process's main thread (the child-process path is the OS's
work and is not benchmarked)."""


def _is_main_thread():
    import threading  # at each call, as the module's own does

    return threading.current_thread().ident == threading.main_thread().ident


def run_on_main_thread(fn, *args, **kwargs):
    if _is_main_thread():
        return fn(*args, **kwargs)
    raise NotImplementedError("the child-process path is not benchmarked")

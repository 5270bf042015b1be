"""The floor of each benchmark case: the framework calls alone.

No implementation of the host can cost less than the framework operations
that it must call.  Each function here makes exactly those calls, in the
same order and with the same arguments, with everything that does not
depend on the call (bound methods, the script path, the run request, the
refusal message) prepared in advance.  Each returns a callable with the
signature of ``run_wrapper_method`` bound to an instance, so that the timing
loop is the same for the floor, the module and the baseline.
"""

from typing import Any, Callable, Dict, List

SCRIPT_PATH = "/opt/custom_raspi_cmd.py"


def dispatch_floor(host: Any, params: Dict[str, Any]) -> Callable[[Any], List[Any]]:
    """A "raspi_cmd" wrapper call that ends in the runner."""
    get = params.get
    wrapper = params["wrapper"]
    can = wrapper.can
    activate_can = host.activate_can
    delete_file = host.delete_file
    create_file = host.create_file
    write_to_file = host.write_to_file
    run = host.run
    split = host.split
    run_params = {"command": ["python", SCRIPT_PATH], "checkrc": 0}
    empty: Dict[str, Any] = {}

    def floor(_params: Any) -> List[Any]:
        get("wrapper")
        method = get("method")
        raw_params = get("params", empty)
        answer = can(method)
        script = activate_can(answer, wrapper, raw_params)
        delete_file(SCRIPT_PATH)
        create_file(SCRIPT_PATH)
        for line in script:
            write_to_file(SCRIPT_PATH, line)
        info = run(run_params)
        if info.get("stdout"):
            info["stdout"] = split(info["stdout"])
        else:
            info["stdout"] = []
        if info.get("stderr"):
            info["stderr"] = split(info["stderr"])
        else:
            info["stderr"] = []
        return [info]

    return floor


def delegation_floor(host: Any, params: Dict[str, Any], inherited: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """A wrapper call for a session type without a handler: straight to the base class."""
    get = params.get

    def floor(_params: Any) -> Any:
        get("wrapper")
        return inherited(_params)

    return floor


def refusal_floor(params: Dict[str, Any], exception_class: Callable[[str], BaseException],
                  message: str) -> Callable[[Any], Any]:
    """A wrapper call whose wrapper answers ``can`` with False: the refusal raised."""
    get = params.get
    can = params["wrapper"].can
    empty: Dict[str, Any] = {}

    def floor(_params: Any) -> Any:
        get("wrapper")
        method = get("method")
        get("params", empty)
        if not can(method):
            raise exception_class(message)

    return floor

"""A Linux host whose target is a dictionary of files in memory."""


class Linux:
    """The base host, with every operation as cheap as it can be.

    ``files`` maps a path to the lines written to it since it was created.
    ``run`` returns a new result dict with the configured outputs each time,
    so that a caller may change it in place.
    """

    def __init__(self, stdout="ok\n", stderr=""):
        self.files = {}
        self.stdout = stdout
        self.stderr = stderr

    def activate_can(self, can, wrapper, raw_params):
        """Hand back the raw parameters: for these runs they are the script."""
        return raw_params

    def delete_file(self, path):
        """Forget the file at ``path``; a missing file is not an error."""
        self.files.pop(path, None)

    def create_file(self, path):
        """Make an empty file at ``path``."""
        self.files[path] = []

    def write_to_file(self, path, line):
        """Append ``line`` to the file at ``path``."""
        self.files[path].append(line)

    def run(self, run_params):
        """Pretend to run the command: a fresh result with the configured outputs."""
        return {"rc": 0, "stdout": self.stdout, "stderr": self.stderr}

    def split(self, output):
        """Divide an output into its lines."""
        return output.splitlines()

    def run_wrapper_method(self, params):
        """The generic wrapper call: hand the request back."""
        return params

"""The framework's Linux host, the base class of the pelm module's Pelm."""


class Linux:
    def run_wrapper_method(self, params):
        return ("standin-framework", params)

/*
 * Builds an exception from a five-piece message and raises it, each step running only if the one
 * before gave an object. A step that fails ends the function with its own error pending in place
 * of the refusal.
 */
#include "refusal.hpp"

#include "calls.hpp"
#include "module_state.hpp"

namespace pelm {

void raise_refusal(GlobalSite& site, PyObject* opening, PyObject* value, PyObject* wrapper_obj) noexcept {
    Ref exception_type = lookup_global(site, state.WrapperException.get());
    if (!exception_type) {
        return;
    }
    Ref value_text = to_text(value);
    if (!value_text) {
        return;
    }
    Ref wrapper_text = to_text(wrapper_obj);
    if (!wrapper_text) {
        return;
    }
    // `opening` ends with the first quote mark: "Invalid method name '", value x and wrapper w
    // give "Invalid method name 'x' specified for wrapper 'w'".
    PyObject* const pieces[] = {opening, value_text.get(), state.specified_for_wrapper.get(), wrapper_text.get(),
                                state.quote.get()};
    Ref message = join(pieces);
    if (!message) {
        return;
    }
    Ref exception = call_with(exception_type.get(), message.get());
    if (exception) {
        raise_object(exception.get());
    }
}

}  // namespace pelm

// The watch on the type version tags before 3.10: a class of the module's own that loses its tag whenever they start again.
//
// Up to 3.10 the interpreter gives out tags from a counter that starts
// again when it runs out, or when sys._clear_type_cache() is called; each
// time, it takes every class's valid tag away, from object down through the
// subclasses.  A class whose tag the module can record, and that only the
// module can give a tag again, tells by its valid flag that no such restart
// has happened since: a tag read meanwhile stands for one state of one class,
// as tags always do from 3.11 on.  The watch's class gets its tag with the
// interpreter's flag that allows one, and loses the flag at once: 3.10 no
// longer reads that flag, and has no watch.
#pragma once

#include "compat.hpp"

#include <cstdint>

namespace pelm {

// Whether the module watches the tags (3.7 to 3.9).
#if !PELM_PY_AT_LEAST(3, 10)
constexpr bool watched_type_tags = true;
#else
constexpr bool watched_type_tags = false;
#endif

// Makes the watch's class ready and gives it its tag.  False with an error
// pending.
bool ready_tag_watch() noexcept;

#if !PELM_PY_AT_LEAST(3, 10)
namespace tag_watch {
extern PyTypeObject type;
extern uint64_t run;  // 0: none watched
// Gives the class a tag again, which starts a new run.
void arm() noexcept;
}  // namespace tag_watch
#endif

// The number of the tags' run that the watch stands for, or 0 when it
// cannot tell (its class lost its tag: the tags started again, and getting
// it a new one failed).  A new run has a new number.
inline uint64_t tag_run() noexcept {
#if !PELM_PY_AT_LEAST(3, 10)
    if (!PyType_HasFeature(&tag_watch::type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        tag_watch::arm();
    }
    return tag_watch::run;
#else
    return 0;
#endif
}

}  // namespace pelm

// Traceback entries: the table of the places where a failure is reported, and the entries they add.
//
// Every function of the module that a failure leaves adds one entry to the
// pending exception: a frame naming the function, the Python source line of
// the failing statement and the module's source file.  The lines are those
// of the listing of the module's lines, standin/varnik_standin/baseline.py,
// where a comment names the sites of each line; tests/module/test_listing.py
// holds this table to it.
#pragma once

#include "compat.hpp"

#include <cstddef>
#include <utility>

namespace pelm {

// The full dotted names that entries carry.
constexpr const char* init_function = "init varnik.host.service.pelm";
constexpr const char* run_wrapper_function = "varnik.host.service.pelm.Pelm.run_wrapper_method";
constexpr const char* raspi_cmd_function = "varnik.host.service.pelm.Pelm._raspi_cmd_method";

// The failure sites: name, function, line.  No two share both function and
// line, and each has one code object for all its entries.
#define PELM_FAILURE_SITES(X)                                                                                          \
    X(none, nullptr, 0) /* before the texts exist: no entry */                                                         \
    /* the module's top level */                                                                                       \
    X(module_top, init_function, 1) /* sys.modules, super, the code objects, __test__ */                               \
    X(import_enum, init_function, 10)                                                                                  \
    X(import_wrapper_exception, init_function, 11)                                                                     \
    X(import_linux, init_function, 12)                                                                                 \
    X(class_statement, init_function, 15)                                                                              \
    X(class_host_type, init_function, 16)                                                                              \
    X(class_os_version, init_function, 17)                                                                             \
    X(class_expect_cmds, init_function, 18)                                                                            \
    X(class_def_raspi_cmd, init_function, 20)                                                                          \
    X(class_def_run_wrapper, init_function, 40)                                                                        \
    /* Pelm._raspi_cmd_method */                                                                                       \
    X(raspi_cmd_def, raspi_cmd_function, 20) /* argument binding */                                                    \
    X(raspi_cmd_delete_file, raspi_cmd_function, 24)                                                                   \
    X(raspi_cmd_create_file, raspi_cmd_function, 25)                                                                   \
    X(raspi_cmd_for_line, raspi_cmd_function, 26)                                                                      \
    X(raspi_cmd_refusal, raspi_cmd_function, 28)                                                                       \
    X(raspi_cmd_write_line, raspi_cmd_function, 29)                                                                    \
    X(raspi_cmd_run_params, raspi_cmd_function, 31)                                                                    \
    X(raspi_cmd_run, raspi_cmd_function, 32)                                                                           \
    X(raspi_cmd_output_get, raspi_cmd_function, 34)                                                                    \
    X(raspi_cmd_split, raspi_cmd_function, 35)                                                                         \
    X(raspi_cmd_no_output, raspi_cmd_function, 37)                                                                     \
    X(raspi_cmd_result, raspi_cmd_function, 38)                                                                        \
    /* Pelm.run_wrapper_method */                                                                                      \
    X(run_wrapper_def, run_wrapper_function, 40) /* argument binding */                                                \
    X(run_wrapper_get_wrapper, run_wrapper_function, 44)                                                               \
    X(run_wrapper_session_type, run_wrapper_function, 45)                                                              \
    X(run_wrapper_has_handler, run_wrapper_function, 46)                                                               \
    X(run_wrapper_get_method, run_wrapper_function, 47)                                                                \
    X(run_wrapper_get_params, run_wrapper_function, 48)                                                                \
    X(run_wrapper_can, run_wrapper_function, 49)                                                                       \
    X(run_wrapper_can_truth, run_wrapper_function, 50)                                                                 \
    X(run_wrapper_refusal, run_wrapper_function, 51)                                                                   \
    X(run_wrapper_activate_can, run_wrapper_function, 52)                                                              \
    X(run_wrapper_handler, run_wrapper_function, 53)                                                                   \
    X(run_wrapper_handler_call, run_wrapper_function, 54)                                                              \
    X(run_wrapper_delegation, run_wrapper_function, 56)

enum class Site : unsigned char {
#define PELM_SITE_NAME(name, function, line) name,
    PELM_FAILURE_SITES(PELM_SITE_NAME)
#undef PELM_SITE_NAME
};

struct SiteInfo {
    const char* function;
    int line;
};

constexpr SiteInfo failure_sites[] = {
#define PELM_SITE_INFO(name, function, line) {function, line},
    PELM_FAILURE_SITES(PELM_SITE_INFO)
#undef PELM_SITE_INFO
};

constexpr size_t site_count = sizeof(failure_sites) / sizeof(failure_sites[0]);

constexpr const SiteInfo& info(Site site) noexcept { return failure_sites[static_cast<size_t>(site)]; }

// Adds the entry of `site` to the pending exception (none for Site::none).
// If the entry cannot be made, the error of making it is pending instead.
void add_traceback(Site site) noexcept;

// Runs `steps`, which keep in their Site& argument the site of the step
// under way, and adds that site's entry when they fail (an empty Ref, or
// false): the one place where a function of the module reports its failure.
template <typename Steps>
auto run_steps(Steps&& steps) noexcept {
    Site at = Site::none;
    auto result = std::forward<Steps>(steps)(at);
    if (!result) {
        add_traceback(at);
    }
    return result;
}

}  // namespace pelm

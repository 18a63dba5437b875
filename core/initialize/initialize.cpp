// Module `initialize`: start-up tasks that must take effect whenever the cell
// library is used, without loading it at start-up. Its one task installs
// `viewpush` as the cell library's show function: at once when the library
// is loaded already, otherwise queued until the library's shared lazy
// placeholder first loads it.
#include "common/module.hpp"

namespace {

void exec_initialize(PyObject* module) {
  vl::import_from(module, "vorlane.core.lazy", {"lazy_setattr"});
  vl::import_from(module, "vorlane.core.viewpush", {"viewpush"});
  vl::set_all(module, {});

  vl::Ref lazy_setattr = vl::global(module, VL_ID("lazy_setattr"));
  vl::Ref viewpush = vl::global(module, VL_ID("viewpush"));
  vl::call(lazy_setattr, {vl::str("tavrix.config.show_function"), viewpush});
}

}  // namespace

VL_MODULE(initialize, nullptr, exec_initialize)

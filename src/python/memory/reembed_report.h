// ReembedReport: the read-only report of one Memory.reembed_region call.
#pragma once

#include "mem/reembed.h"
#include "python/binding/py_class.h"

namespace roz::python {

PyClass& reembed_report_class();
PyResult<PyRef> make_reembed_report(mem::ReembedReport report);

}  // namespace roz::python

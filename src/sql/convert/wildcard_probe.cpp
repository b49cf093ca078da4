#include "sql/convert/wildcard_probe.h"

namespace roz::sql {
namespace {

thread_local bool t_probing = false;

}  // namespace

QualifiedWildcardProbe::QualifiedWildcardProbe() : outer_(t_probing) { t_probing = true; }

QualifiedWildcardProbe::~QualifiedWildcardProbe() { t_probing = outer_; }

bool QualifiedWildcardProbe::active() { return t_probing; }

}  // namespace roz::sql

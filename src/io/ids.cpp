#include "io/ids.h"

namespace roz::io {

std::string page_id_display(PageId id) { return "page:" + std::to_string(id); }

}  // namespace roz::io

// The path language offered to the SQL layer's JSON functions.
//
// The SQL layer sits below this one and knows the language only through the
// interface of sql/json/json_path_language.h. Programs that link both call
// `install_sql_json_path()` once at start (the layers are static archives,
// so a self-registering initialiser would be dropped by the linker); until
// then the path functions and operators answer Unsupported. Calling it again
// changes nothing.
#pragma once

namespace roz::jsonpath {

void install_sql_json_path();

}  // namespace roz::jsonpath

#include "sql/types/shown_message.h"

namespace roz::sql {

std::string shown_message(const SqlError& error) {
  const io::StorageError* wrapped = error.storage_error();
  return wrapped != nullptr ? io::shown_message(*wrapped) : error.message();
}

}  // namespace roz::sql

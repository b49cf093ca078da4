#include "sql/connection/statement_transaction.h"

#include <utility>

#include "sql/connection/statement_execution.h"
#include "sql/connection/transaction_control.h"
#include "sql/datetime/datetime_context.h"

namespace roz::sql {

StatementTransaction::~StatementTransaction() {
  if (open_) roll_back();
}

std::expected<void, SqlError> StatementTransaction::begin_write(CacheUndo undo) {
  auto begun = begin_statement_write(state_, database_);
  if (!begun) return std::unexpected(std::move(begun.error()));
  return adopt_write(std::move(*begun), undo);
}

std::expected<void, SqlError> StatementTransaction::adopt_write(txn::WriteTxn begun, CacheUndo undo) {
  write_ = std::make_unique<WriteTransaction>(std::move(begun));
  if (state_.implicit_read_budget) write_->txn.set_read_budget(state_.implicit_read_budget);
  auto refreshed = state_.schema.refresh_write(write_->txn, database_);
  if (!refreshed) {
    write_.reset();
    return std::unexpected(std::move(refreshed.error()));
  }
  open_ = true;
  temp_tables_ = state_.temp_tables.size();
  if (*refreshed) undo_.keep_snapshot(std::move(**refreshed));
  switch (undo) {
    case CacheUndo::WholeCache: undo_.keep_whole_cache(); break;
    case CacheUndo::NameSets: undo_.keep_name_sets(); break;
    case CacheUndo::BuiltOnly: break;
  }
  return {};
}

std::expected<void, SqlError> StatementTransaction::begin_read() {
  txn::ReadTxn snapshot = database_.begin_read();
  if (auto refreshed = state_.schema.refresh(snapshot, database_); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  if (state_.implicit_read_budget) snapshot.set_read_budget(state_.implicit_read_budget);
  read_.emplace(std::move(snapshot));
  open_ = true;
  temp_tables_ = state_.temp_tables.size();
  return {};
}

void StatementTransaction::install() noexcept {
  if (write_) {
    state_.transaction.write = std::move(write_);
  } else if (read_) {
    state_.transaction.read.emplace(std::move(*read_));
    read_.reset();
  }
  state_.statement_owns_transaction = true;
  installed_ = true;
}

void StatementTransaction::fix_clock() {
  begin_transaction_time_zone(state_);
  clock_ = true;
  state_.transaction_timestamp = system_clock_micros();
}

WriteTransaction& StatementTransaction::write() { return installed_ ? *state_.transaction.write : *write_; }

StatementResult StatementTransaction::end(StatementResult result) {
  take_back();
  if (result) {
    if (write_) {
      auto committed = commit_write_transaction(*write_, state_.schema);
      write_.reset();
      if (committed) {
        state_.schema.mark_committed(database_.manager().id(), *committed);
      } else {
        result = std::unexpected(std::move(committed.error()));
      }
    } else if (!read_) {
      result = std::unexpected(SqlError::internal_fault("entered unreachable code: statement owns its transaction"));
    }
  }
  if (!result) {
    roll_back();
    return result;
  }
  read_.reset();
  undo_.release();
  close(true);
  return result;
}

void StatementTransaction::roll_back() noexcept {
  take_back();
  write_.reset();
  read_.reset();
  try {
    undo_.restore();
  } catch (...) {
    // The cache forgot what it holds and reloads at its next refresh.
  }
  if (state_.temp_tables.size() > temp_tables_) {
    state_.temp_tables.erase(state_.temp_tables.begin() + static_cast<std::ptrdiff_t>(temp_tables_),
                             state_.temp_tables.end());
  }
  close(false);
}

void StatementTransaction::take_back() noexcept {
  if (!installed_) return;
  write_ = std::move(state_.transaction.write);
  if (state_.transaction.read) {
    read_.emplace(std::move(*state_.transaction.read));
    state_.transaction.read.reset();
  }
  state_.statement_owns_transaction = false;
  installed_ = false;
}

void StatementTransaction::close(bool committed) noexcept {
  if (clock_) {
    end_transaction_time_zone(state_, committed);
    state_.savepoints.clear();
    state_.transaction_timestamp.reset();
    clock_ = false;
  }
  open_ = false;
}

}  // namespace roz::sql

// The rules the reader applies to every parsed message of one stdio
// connection before it is queued: the id-size bound, cancellation and
// initialized notifications, the connection's commitment to the legacy
// handshake or to per-request metadata, and the in-flight map through
// which a request is tracked until its answer is written or it is
// cancelled.
//
// A request's state moves from pending to answered or to cancelled only by
// compare-and-swap, so whichever comes first wins and a cancelled request
// is never answered. The map's mutex is held for one lookup, insertion or
// removal; states change after it is released. Only the reader inserts
// entries and changes the connection state.
//
// A request still unfinished when the server stops after the end of input
// is interrupted instead: its flag is raised while it stays pending, so it
// is still answered.
//
// A response the client sends (an id, no method, exactly one of result
// and error) is never answered, and its id is neither registered nor
// retired: this server sends the client no requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "buffer/cancel_token.h"
#include "mcp/protocol/json_rpc.h"
#include "mcp/server/channel.h"

namespace roz::mcp {

inline constexpr std::size_t kIdLimit = 256;

enum class RequestPhase : std::uint8_t { Pending = 0, Answered = 1, Cancelled = 2 };

struct RequestState {
  explicit RequestState(bool is_cancellable) : cancellable(is_cancellable) {}
  buffer::SharedCancelToken cancel = std::make_shared<buffer::CancelToken>();
  std::atomic<RequestPhase> phase{RequestPhase::Pending};
  const bool cancellable;

  bool move(RequestPhase to) {
    RequestPhase expected = RequestPhase::Pending;
    return phase.compare_exchange_strong(expected, to);
  }
  // Pending to cancelled for a cancellable request, raising its flag.
  bool cancel_if_pending() {
    if (!cancellable || !move(RequestPhase::Cancelled)) return false;
    cancel->cancel();
    return true;
  }
  // Raises the flag of a cancellable pending request, which stays pending:
  // it is still answered. A raised flag on a pending request means this.
  void interrupt() {
    if (cancellable && phase.load() == RequestPhase::Pending) cancel->cancel();
  }
  bool interrupted() const { return phase.load() == RequestPhase::Pending && cancel->is_set(); }
};

using SharedRequestState = std::shared_ptr<RequestState>;

class InFlightMap {
 public:
  // Nothing when the key is in flight already.
  SharedRequestState register_in_flight(const RequestIdKey& key, const JsonValue& method);
  // Removes the entry only while it still refers to `state`.
  void remove_in_flight(const RequestIdKey& key, const SharedRequestState& state);
  void cancel_in_flight(const RequestIdKey& key);
  void cancel_all_in_flight();
  void interrupt_all_in_flight();
  std::size_t size();

 private:
  std::vector<SharedRequestState> snapshot();

  std::mutex mu_;
  std::unordered_map<RequestIdKey, SharedRequestState, RequestIdKeyHash> entries_;
};

// What the writer writes: the bytes of one line (without its line feed)
// and, for a keyed request, what it retires and whom it tells.
struct FramedResponse {
  std::optional<RequestIdKey> key;
  SharedRequestState state;
  OneShot::Sender completion;
  bool success = false;
  std::string bytes;
};

FramedResponse frame_response(const JsonValue& response, std::optional<RequestIdKey> key, SharedRequestState state,
                              std::size_t limit);

enum class ConnectionState : std::uint8_t {
  Fresh = 0,
  Discovered = 1,
  LegacyInitializing = 2,
  LegacyAwaitingInitialized = 3,
  LegacyReady = 4,
  Modern = 5,
};

bool has_modern_metadata(const JsonValue& message);
std::optional<RequestIdKey> parse_cancelled_notification(const JsonValue& message);
std::optional<JsonValue> valid_request_id(const JsonValue& value);

// The outcome of the rules for one message.
struct Admission {
  // Done: answered (when `answer` holds a response) or ignored.
  bool done = false;
  std::optional<JsonValue> answer;
  // Passed: the request's key and state, when it has a usable id.
  std::optional<RequestIdKey> key;
  SharedRequestState state;
  // A legacy initialize waits for its answer before the next line is read.
  bool await_initialize = false;
  // The state the connection takes once the request is queued.
  std::optional<ConnectionState> next_state;
};

class ConnectionRules {
 public:
  explicit ConnectionRules(InFlightMap& in_flight) : in_flight_(in_flight) {}

  Admission admit(const JsonValue& message);
  // A state change of `admit` once the request is queued (or refused as busy).
  void commit(const Admission& admission);
  // The outcome of the completion wait of a legacy initialize.
  void initialize_finished(bool succeeded);
  ConnectionState state() const { return state_; }

 private:
  std::optional<JsonValue> gate(const JsonValue& message, const std::string& method, const JsonValue& id,
                                Admission& admission);

  InFlightMap& in_flight_;
  ConnectionState state_ = ConnectionState::Fresh;
  ConnectionState before_initialize_ = ConnectionState::Fresh;
};

}  // namespace roz::mcp

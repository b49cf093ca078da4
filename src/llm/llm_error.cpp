#include "llm/llm_error.h"

namespace roz::llm {

std::string_view LlmClientError::kind_text() const {
  switch (kind_) {
    case Kind::Unsupported: return "unsupported_request";
    case Kind::Backend: return "backend";
    case Kind::Http: return "http";
    case Kind::Transport: return "transport";
  }
  return "backend";
}

bool LlmClientError::retryable() const {
  switch (kind_) {
    case Kind::Transport: return true;
    case Kind::Http: return status_ == 429 || (status_ >= 500 && status_ <= 599);
    case Kind::Unsupported:
    case Kind::Backend: return false;
  }
  return false;
}

std::string LlmClientError::message() const {
  switch (kind_) {
    case Kind::Unsupported: return "llm request unsupported: " + text_;
    case Kind::Backend: return "llm backend error: " + text_;
    case Kind::Http: return "llm http " + std::to_string(status_) + ": " + text_;
    case Kind::Transport: return "llm transport error: " + text_;
  }
  return text_;
}

}  // namespace roz::llm

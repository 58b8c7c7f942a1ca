#pragma once
// The one error vocabulary of the system. A fallible operation that crosses a
// module boundary returns a Status (nothing to give back) or a Result<T> (a
// value or the Status of why not). Callers branch on code(), never on the
// message, which is for people: one line, already safe to log (no secret).
// Where an exception is the right tool (deep inside a parser, a database
// callback), it is a kelvo::Error carrying the same code. None of these types
// throws on its own except Result::value() of a failed result (it throws the
// Error) and allocation.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kelvo {

enum class Code {
  Ok,
  InvalidInput,   // what was given cannot be used (a model's action, a file's text, a flag)
  NotFound,       // the thing named does not exist
  PastTime,       // a schedule's time has already passed
  LimitReached,   // a bound of the system was reached (tasks, bytes, rate)
  NoKeys,         // no key is configured for the provider
  Unavailable,    // an outside party did not give a usable answer (refused, time-out, bad answer)
  Cancelled,      // the work was given up because the program is stopping
  Busy,           // the system cannot take more just now
  IoError,        // the file system refused
  Corrupt,        // stored data is damaged or is not ours
  Unsupported,    // stored data is newer than this program
  Internal,       // a fault of the program itself
};

// "ok", "invalid input", "not found", ...: for log lines and tests.
std::string_view code_name(Code code);

class Status {
 public:
  Status() = default;  // ok
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status invalid_input(std::string message) { return {Code::InvalidInput, std::move(message)}; }
  static Status not_found(std::string message) { return {Code::NotFound, std::move(message)}; }
  static Status past_time(std::string message) { return {Code::PastTime, std::move(message)}; }
  static Status limit_reached(std::string message) { return {Code::LimitReached, std::move(message)}; }
  static Status no_keys(std::string message) { return {Code::NoKeys, std::move(message)}; }
  static Status unavailable(std::string message) { return {Code::Unavailable, std::move(message)}; }
  static Status cancelled(std::string message) { return {Code::Cancelled, std::move(message)}; }
  static Status busy(std::string message) { return {Code::Busy, std::move(message)}; }
  static Status io_error(std::string message) { return {Code::IoError, std::move(message)}; }
  static Status corrupt(std::string message) { return {Code::Corrupt, std::move(message)}; }
  static Status unsupported(std::string message) { return {Code::Unsupported, std::move(message)}; }
  static Status internal(std::string message) { return {Code::Internal, std::move(message)}; }

  bool ok() const { return code_ == Code::Ok; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::Ok;
  std::string message_;
};

// The exception form of a Status; what() is the message.
class Error : public std::runtime_error {
 public:
  Error(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  explicit Error(const Status& status) : Error(status.code(), status.message()) {}

  Code code() const { return code_; }
  Status status() const { return {code_, what()}; }

 private:
  Code code_;
};

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor): a value is a result
  // A failed result; an ok status here is a fault of the caller, kept as Internal.
  Result(Status status)  // NOLINT(google-explicit-constructor): so is a status
      : state_(status.ok() ? Status::internal("a result was made of an ok status without a value") : std::move(status)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // The failure; ok() when there is a value.
  Status status() const { return ok() ? Status() : std::get<Status>(state_); }
  Code code() const { return ok() ? Code::Ok : std::get<Status>(state_).code(); }

  // The value; throws the Error of a failed result.
  T& value() & {
    require();
    return std::get<T>(state_);
  }
  const T& value() const& {
    require();
    return std::get<T>(state_);
  }
  T&& value() && {
    require();
    return std::move(std::get<T>(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void require() const {
    if (!ok()) throw Error(std::get<Status>(state_));
  }

  std::variant<T, Status> state_;
};

}  // namespace kelvo

#pragma once
// Building a record from a parsed model answer fails with SchemaError; its
// text names the record and the member at fault, for the engine's guard logs.
#include "kelvo/core/status/status.h"

namespace kelvo::schema {

class SchemaError : public Error {
 public:
  explicit SchemaError(const std::string& message) : Error(Code::InvalidInput, message) {}
};

}  // namespace kelvo::schema

#pragma once
// Building a record from a parsed model answer fails with SchemaError; its
// text names the record and the member at fault, for the engine's guard logs.
#include <stdexcept>

namespace kelvo::schema {

class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kelvo::schema

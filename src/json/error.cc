/*
 * Joins a failure's description and its position into one text.
 */
#include "json/error.h"

namespace json {

std::string JsonError::message() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace json

/*
 * Nests message in choice in envelope and serialises the whole to one JSON string; the id, model
 * and finish reason are fixed.
 */
#include "support/fake_model.h"

namespace kelvo::testing {

std::string chat_completion(const Json& content) {
  const Json message = {{"role", "assistant"}, {"content", content}};
  const Json choice = {{"index", 0}, {"finish_reason", "stop"}, {"message", message}};
  return Json{{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"model", "test-model"},
              {"choices", Json::array({choice})}}
      .dump();
}

}  // namespace kelvo::testing

/*
 * Decodes a refusal, replacing its message with the status and raw body when decoding fails or
 * leaves it empty.
 */
#include "standins/kit/control.h"

namespace standin_kit {

ErrorReply RefusalOf(const Answer& answer) {
  ErrorReply reply;
  if (base::json::Decode(answer.body, reply, base::json::Mode::kLenient) || reply.Message.empty()) {
    reply.Message = "unexpected answer " + std::to_string(answer.status) + ": " + answer.body;
  }
  return reply;
}

}  // namespace standin_kit

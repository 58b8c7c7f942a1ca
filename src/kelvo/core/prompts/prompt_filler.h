#pragma once
// Fills the placeholders of a prompt template before each model call:
// {PERSONA_BLOCK} becomes the persona block, then {bot_name}, {owner}, {tone},
// {response_type}, {current_date}, {current_time} and {extra_identity} get the
// identity's values and the clock's. Nothing else changes: single-brace JSON,
// doubled braces and emoji pass through, unknown names in braces stay, and a
// value that itself reads like a placeholder is not expanded again.
#include <string>
#include <string_view>

#include "kelvo/core/identity/identity_store.h"
#include "kelvo/core/text/json.h"
#include "kelvo/core/time/clock.h"

namespace kelvo::core::prompts {

// The filler's whole rule, on given values: "Boss" for a missing owner,
// "Not set" for another missing core key, {current_date} as
// "Wednesday, 2026-12-30" and {current_time} as "15:12:25 (Europe/London)" in
// `timezone` (an IANA name; UTC if unknown), {extra_identity} as "key: value"
// pairs joined by ", " ("none" without custom keys). Values in their text form.
std::string fill_prompt(std::string_view template_text, const Json& identity, time::TimePoint now,
                        const std::string& timezone);

// format_prompt(template) as the engine calls it: reads the identity and the
// clock itself on every call.
class PromptFiller {
 public:
  // The store and the clock must outlive the filler.
  PromptFiller(const identity::IdentityStore& identity, std::string timezone,
               const time::Clock& clock = time::system_clock());
  std::string format_prompt(std::string_view template_text) const;

 private:
  const identity::IdentityStore& identity_;
  std::string timezone_;
  const time::Clock& clock_;
};

}  // namespace kelvo::core::prompts

/*
 * Serialises the status once and registers that text as a fixed reply, so each request gets the
 * same answer.
 */
#include "support/fake_service_status.h"

#include "kelvo/core/text/json.h"

namespace kelvo::testing {

void answer_service_status(FakeHttpServer& service, const std::string& owner_digits, const std::string& kelvo_home,
                           const std::optional<health::HealthFigures>& health) {
  Json status{{"owner_digits", owner_digits}, {"pid", 4242}, {"kelvo_home", kelvo_home}, {"runs_pending", 0}};
  // Without figures the object keeps just its four base fields.
  if (health) health::add_figures(status, *health);
  service.reply("GET", "/internal/status", 200, status.dump());
}

}  // namespace kelvo::testing

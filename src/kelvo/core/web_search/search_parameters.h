#pragma once
// The search parameters a model wrote, checked before they reach Tavily:
// only the members Tavily documents go out, each in the form it documents.
//  - "api_key" is dropped (the key is the owner's setting), and so is any
//    member Tavily does not document; each drop is logged at WARNING;
//  - "max_results": an integer (or text of digits) clamped to 0-20;
//  - "topic": general, news or finance; "search_depth": basic or advanced;
//  - "include_domains", "exclude_domains": lists of text (one text becomes
//    a one-item list);
//  - "days": a positive integer (or text of digits);
//  - null members are left out, and "include_answer" is the client's own.
// A value that cannot be put in its form is dropped with a WARNING naming
// the member; no value is ever logged.
#include "kelvo/core/text/json.h"

namespace kelvo::core::web_search {

// `parameters` must be a JSON object.
Json checked_search_parameters(const Json& parameters);

}  // namespace kelvo::core::web_search

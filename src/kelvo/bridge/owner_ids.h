#pragma once
// The ids WhatsApp may give the owner: the bridges take a sender, and write
// to a chat, only when its phone-number id is one of these. Besides the
// digits of MASTER_NUMBER themselves, WhatsApp keeps ids that are not the
// number as written:
//   Brazil     55 + area + 9 + 8 digits  <->  55 + area + 8 digits (the mobile ninth digit)
//   Mexico     52 + 10 digits            <->  521 + 10 digits
//   Argentina  54 + 10 digits            <->  549 + 10 digits
// A number written with the international prefix 00 instead of "+"
// ("0044 7700 900123") is also taken without it, with its forms.
// Ids are compared whole (never by ending or prefix); no digit, no owner.
// Pure functions; never throw but for memory.
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::bridge {

// MASTER_NUMBER's digits as Kelvo's own owner check takes them: what a
// bridge forwards as the owner's "sender".
std::string master_digits(std::string_view master_number);

// The owner's phone-number ids for the digits `master` (master_digits()),
// `master` first; empty when it holds no digit.
std::vector<std::string> owner_ids(std::string_view master);

// Whether `id` (digits, as WhatsApp gives a sender) is one of owner_ids(master).
bool is_owner_id(std::string_view id, std::string_view master);

}  // namespace kelvo::bridge

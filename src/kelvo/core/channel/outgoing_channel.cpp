/*
 * Converts model-written text to WhatsApp markup at construction; text by Author::Kelvo is copied
 * unchanged.
 */
#include "kelvo/core/channel/outgoing_channel.h"

#include "kelvo/core/text/whatsapp_markup.h"

namespace kelvo::core::channel {

OwnerText::OwnerText(const std::string& written, Author author)
    : text_(author == Author::Model ? text::to_whatsapp_markup(written) : written) {}

}  // namespace kelvo::core::channel

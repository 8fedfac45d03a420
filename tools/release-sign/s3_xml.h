// Just enough XML for the answers of an S3 store: the text of the first element of a name, and
// the bodies of every element of a name, with the five predefined entities and character
// references undone. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vy::sign {

// The decoded text of the first <name>...</name> in xml, or "" when there is none.
[[nodiscard]] std::string xmlValue(std::string_view xml, std::string_view name);
// The raw bodies of every <name>...</name> in xml, in order.
[[nodiscard]] std::vector<std::string> xmlBlocks(std::string_view xml, std::string_view name);
// text with &, <, >, " and ' written as entities.
[[nodiscard]] std::string xmlEscape(std::string_view text);
// text with entities and character references undone; an unknown one is kept as written.
[[nodiscard]] std::string xmlUnescape(std::string_view text);

}  // namespace vy::sign

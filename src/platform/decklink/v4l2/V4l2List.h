// The V4L2 capture cards of this machine as `lumo -list-devices` prints them: each node's card,
// driver and bus, its formats with their sizes and rates, the sound device paired with it, and
// the LUMO_DEVICES line that selects it, ready to be pasted into a shell.
#pragma once

#include <string>

namespace lumo::decklink {

// The text, one block per node; a node that cannot be opened says why (and what usually fixes
// it); "" when the machine lists no node at all.
std::string listV4l2Cards();

// text quoted for a POSIX shell: in single quotes, each single quote written as '\''.
std::string shellQuoted(const std::string& text);

} // namespace lumo::decklink

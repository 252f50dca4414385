// Action text and its dispatch. An action text is a bare action name ("toggleVSync") or a call:
// the name, '(', arguments separated by ',', and ')' ("adjustPredicate(0.05,-0.05)"). It is
// compared byte for byte, case-sensitively. Failed checks here are reported from module "keys".
// Main thread only.
#pragma once

#include <string>
#include <vector>

namespace lumo {

class ActionTarget;

// Whether the part of text before its first '(' (all of it when there is none) is name.
bool actionNameIs(const std::string& name, const std::string& text);

// Argument `index` of a call. Each of the index + 1 searches drops everything up to and
// including the first '(' or ','; the argument is what then precedes the first ')' or ','.
// No opening found, no end found or an empty argument is a failed check (RTAssertException)
// whose message ends with the text that was left to search. Characters are not otherwise
// inspected ("setAA(1(2)" has the argument "1(2"); extra arguments are ignored.
std::string actionArg(const std::string& text, unsigned index);

// The argument read as the C library's atof and atoi read it: its longest numeric prefix, 0
// when it has none ("720.9" gives 720 as an int, "x" gives 0), without a message. Where those
// would be undefined, the value saturates instead: an integer beyond int gives INT_MIN or
// INT_MAX, and a finite number beyond float (or one too large even for a double, "1e999")
// gives -FLT_MAX or FLT_MAX, so the sign and "very large" survive and the operation's own
// range check reports the value. The texts "inf" and "nan" give infinity and not-a-number,
// which the operations that convert them to integers refuse.
float actionFloatArg(const std::string& text, unsigned index);
int actionIntArg(const std::string& text); // argument 0

// Runs the action the text names: the first of the 27 actions (in ActionTarget's order) whose
// name matches (plain actions: the whole text; calls: actionNameIs), with its arguments read
// in order before its operation is called. Text that names none is the warning "Unknown
// action: " followed by the text, and nothing else. Returns whether the action was exit, which
// returns only where no exit path is installed.
bool runAction(const std::string& text, ActionTarget& target);

// What the action the text names does, in a few words, with "%s" standing for its first
// argument as written ("anti-aliasing mode %s"); empty for a text that names no action.
std::string actionEffectText(const std::string& text);

// The names of all actions, in the order they are tested.
std::vector<std::string> actionNames();

} // namespace lumo

// Names people give things (a computer's name, a device's description):
// what makes one that nobody could mean, checked where a client sets it
// (the control library and the daemon), and a one-line form of any name for
// showing it, since names already stored or heard from peers are shown as
// they came.
#pragma once

#include <string>
#include <string_view>

namespace nexalis::Core::NameText {

enum class Problem {
  kNone,
  kEmpty,    // no bytes at all
  kBlank,    // only spaces (ASCII or Unicode spaces)
  kControl,  // a control character: C0 (tab, line feed...), DEL, C1, or a
             // Unicode line or paragraph separator
};

// What is wrong with a name; kNone for one a person could mean. A control
// character is named before blankness: "\t" is a control character.
Problem Check(std::string_view name);

// Whether the text holds a control character as Check counts them.
bool HasControlCharacter(std::string_view text);

// The text on one line: each control character written as an escape ("\t",
// "\n", "\r", "\\" stays as it is, any other as "\xNN" for each of its
// bytes); everything else unchanged.
std::string OneLine(std::string_view text);

}  // namespace nexalis::Core::NameText

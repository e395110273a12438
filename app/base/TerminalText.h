#ifndef UPDATER_TERMINALTEXT_H
#define UPDATER_TERMINALTEXT_H

#include <string>

// The one way to the terminal for a text that came from a server, a file
// or a device (a build line, a version, a model text, a token, a device
// name): every byte outside printable ASCII becomes '.', so an escape
// sequence, a carriage return or a line break in it can neither drive the
// operator's terminal nor fake a line of the tool's own. Machine-readable
// output keeps the text whole and does its own escaping.
std::string TerminalText(const std::string& text);

#endif

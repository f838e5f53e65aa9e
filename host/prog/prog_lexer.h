// Tokens of the programming-statement language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::prog {

enum class Tok : uint8_t {
    Name,     // text holds the name as written
    Number,   // num holds the value
    String,   // text holds the characters between the quotes
    Missing,  // num holds the missing value (".", "._", ".A" ...)
    Op,       // text holds the operator
    End,      // end of the text
};

struct Token {
    Tok kind = Tok::End;
    std::string text;
    double num = 0.0;
    int line = 1;
    int column = 1;
};

struct LexError {
    std::string message;
    int line = 0;
    int column = 0;
};

// Splits program text into tokens. Comments /* ... */ are skipped. Returns
// false and fills `error` on an unterminated string or comment or a
// character the language does not use.
bool tokenize(const std::string& text, int first_line, std::vector<Token>& out, LexError& error);

}  // namespace host::prog

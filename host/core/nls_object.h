// The national-language object of the kernel: a minimal single-byte one.
// Encoding 20 (bytes pass through), one byte and one display column per
// character, ASCII and Latin-1 case and classes, a transcoder that narrows
// UTF-16 to bytes, and no loadable Unicode table.
#pragma once

namespace host {

void* nlsObject();
// The object in the kernel's transcoder slot: converts bytes to UTF-16.
void* transcoderHolder();

}  // namespace host

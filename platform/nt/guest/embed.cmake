# Writes a guest image's bytes as a C++ array: cmake -DIN=image.bin -DOUT=file.cpp -DNAME=symbol -P embed.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${IN} at build time.\n#include <cstddef>\n#include <cstdint>\nnamespace platform::guest::images {\nextern const std::uint8_t ${NAME}[] = {${bytes}};\nextern const std::size_t ${NAME}Size = sizeof ${NAME};\n}\n")

# Turns INPUT into a C++ source that defines cvk::backend::k_ca_bundle.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "#include <cstddef>\n#include <string_view>\nnamespace cvk::backend {\nstatic const unsigned char k_data[] = {\n${bytes}0x00};\nextern const std::string_view k_ca_bundle;\nconst std::string_view k_ca_bundle(reinterpret_cast<const char*>(k_data), ${size});\n}\n")

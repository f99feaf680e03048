# Writes the bytes of IN as a C array initialiser list into OUT (for small files compiled into the program).
# Run as: cmake -DIN=<file> -DOUT=<file> -P bytes.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," list "${hex}")
file(WRITE ${OUT}.tmp "${list}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)

# SPDX-License-Identifier: Apache-2.0
# Copies the text file IN to OUT with each line ended by a carriage return
# and a line feed, as Windows programs such as Notepad of older systems
# expect them:
#   cmake -DIN=FILE -DOUT=FILE -P crlf.cmake
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")

# Run while installing: writes the desktop entry for the prefix being installed to, then installs
# it as a file, so that the install's manifest lists it with the rest.
# In: TALVORA_ENTRY_TEMPLATE, TALVORA_ENTRY_MADE (where to write it first), TALVORA_BINDIR,
# TALVORA_DATADIR, and the install's own CMAKE_INSTALL_PREFIX.

# A relative prefix is taken from the folder the install runs in, as file(INSTALL) takes it.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
get_filename_component(bindir "${TALVORA_BINDIR}" ABSOLUTE BASE_DIR "${prefix}")
get_filename_component(datadir "${TALVORA_DATADIR}" ABSOLUTE BASE_DIR "${prefix}")
set(program "${bindir}/talvora")

# Exec holds the program as one argument in double quotes, where a backslash goes before ", `, $
# and \. The value's own escapes are read before the quotes are, so every backslash is then
# written twice again; a percent sign is written twice so as not to start a field code.
string(REPLACE "\\" "\\\\" exec "${program}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "\r" "\\r" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(TALVORA_ENTRY_EXEC "\"${exec}\"")

configure_file("${TALVORA_ENTRY_TEMPLATE}" "${TALVORA_ENTRY_MADE}" @ONLY)
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE
  FILES "${TALVORA_ENTRY_MADE}")

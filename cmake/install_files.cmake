# Install helpers for the files the program needs beside it.

# Installs the file `path` names into PREFIX/`destination` under its own name.
# A symbolic link is followed when the install runs, so the prefix gets the
# file itself rather than a link back into the source tree. A missing file
# stops the install with `hint` (what to run first).
function(mnemora_install_file path destination hint)
  get_filename_component(name "${path}" NAME)
  install(CODE "
    file(REAL_PATH [[${path}]] mnemora_source)
    if(NOT EXISTS \"\${mnemora_source}\")
      message(FATAL_ERROR [[${path} is missing: ${hint}]])
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         RENAME [[${name}]] FILES \"\${mnemora_source}\")")
endfunction()

# Writes PREFIX/`list`: every file installed before it, one path relative to
# the prefix a line, the list itself last. scripts/install.sh --uninstall
# removes exactly these, whichever build tree did the install.
function(mnemora_install_file_list list)
  install(CODE "
    set(mnemora_base \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(mnemora_lines \"\")
    foreach(mnemora_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      file(RELATIVE_PATH mnemora_rel \"\${mnemora_base}\" \"\${mnemora_file}\")
      string(APPEND mnemora_lines \"\${mnemora_rel}\\n\")
    endforeach()
    string(APPEND mnemora_lines [[${list}]] \"\\n\")
    message(STATUS \"Installing: \${mnemora_base}/${list}\")
    file(WRITE \"\${mnemora_base}/${list}\" \"\${mnemora_lines}\")")
endfunction()

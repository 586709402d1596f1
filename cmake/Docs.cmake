# Man pages (help2man) and bash, zsh and fish completions for cvk, generated at build time from the
# programs' own help: `cvk --help`, `cvk help <subcommand>` and `cvk-devserver --help`. Nothing here is
# kept by hand, so the pages and completions follow every change of the command line.
#
# Included from CMakeLists.txt it defines the target `cvk_docs` and the install rules. Run as a script
# (cmake -DCVK=... -DOUT=... [-DDEVSERVER=...] [-DHELP2MAN=...] -P cmake/Docs.cmake) it generates the files.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  include(GNUInstallDirs)
  find_program(HELP2MAN_EXECUTABLE help2man)
  set(CVK_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
      CACHE STRING "Where zsh completions are installed (below the prefix)")
  set(_docs ${PROJECT_BINARY_DIR}/docs)
  set(_outputs ${_docs}/cvk.bash ${_docs}/_cvk ${_docs}/cvk.fish)
  set(_args -DCVK=$<TARGET_FILE:cvk> -DOUT=${_docs})
  set(_depends cvk ${CMAKE_CURRENT_LIST_FILE})
  if(HELP2MAN_EXECUTABLE)
    list(APPEND _outputs ${_docs}/cvk.1)
    list(APPEND _args -DHELP2MAN=${HELP2MAN_EXECUTABLE})
    if(TARGET cvk-devserver)
      list(APPEND _outputs ${_docs}/cvk-devserver.1)
      list(APPEND _args -DDEVSERVER=$<TARGET_FILE:cvk-devserver>)
      list(APPEND _depends cvk-devserver)
    endif()
  else()
    message(STATUS "help2man not found: man pages are not built")
  endif()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${CMAKE_COMMAND} ${_args} -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_depends}
    COMMENT "Generating man pages and shell completions from the programs' help"
    VERBATIM)
  add_custom_target(cvk_docs ALL DEPENDS ${_outputs})

  install(FILES ${_docs}/cvk.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME cvk)
  install(FILES ${_docs}/_cvk DESTINATION ${CVK_ZSH_COMPLETION_DIR})
  install(FILES ${_docs}/cvk.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  if(HELP2MAN_EXECUTABLE)
    install(FILES ${_docs}/cvk.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    if(TARGET cvk-devserver)
      install(FILES ${_docs}/cvk-devserver.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endif()
  return()
endif()

# ---- Script mode: generate the files. ----
cmake_minimum_required(VERSION 3.25)

function(run_help out_var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`${ARGN}` failed (${rc}): ${err}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Lines of `text` as a list; list separators and brackets in the text are neutralised first.
function(help_lines out_var text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# A description safe inside single quotes and zsh brackets: one line, no quoting characters.
function(clean_description out_var text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "[`'\"$\\\\:()]" "" text "${text}")
  string(LENGTH "${text}" length)
  if(length GREATER 90)
    string(SUBSTRING "${text}" 0 87 text)
    set(text "${text}...")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The subcommands listed by the top-level help: sets <prefix>_NAMES and <prefix>_DESC_<name>.
function(parse_subcommands prefix text)
  help_lines(lines "${text}")
  set(inside FALSE)
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Subcommands:")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  ([a-z][a-z0-9-]*)  +(.*)$")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name STREQUAL "help")
        list(APPEND names "${name}")
        clean_description(desc "${CMAKE_MATCH_2}")
        string(REPLACE "-" "_" key "${name}")
        set(${prefix}_DESC_${key} "${desc}" PARENT_SCOPE)
      endif()
    elseif(inside AND NOT line MATCHES "^ ")
      set(inside FALSE)
    endif()
  endforeach()
  set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

# The options of one help text: sets <prefix>_OPTIONS (long names), and per option <prefix>_SHORT_<key>,
# <prefix>_VALUE_<key> (TRUE when it takes a value) and <prefix>_DESC_<key>.
function(parse_options prefix text)
  help_lines(lines "${text}")
  set(options "")
  set(pending "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  (-([A-Za-z0-9]),)?--([a-z0-9][a-z0-9-]*)(.*)$")
      set(short "${CMAKE_MATCH_2}")
      set(long "${CMAKE_MATCH_3}")
      set(rest "${CMAKE_MATCH_4}")
      string(REPLACE "-" "_" key "${long}")
      list(APPEND options "${long}")
      set(${prefix}_SHORT_${key} "${short}" PARENT_SCOPE)
      if(rest MATCHES "^[ =][A-Z][A-Z0-9_]*")
        set(${prefix}_VALUE_${key} TRUE PARENT_SCOPE)
        # Values that name files or directories get file name completion.
        if(long MATCHES "^(secret-key|manifest-path|config-path|target|path)$")
          set(${prefix}_FILE_${key} TRUE PARENT_SCOPE)
        else()
          set(${prefix}_FILE_${key} FALSE PARENT_SCOPE)
        endif()
      else()
        set(${prefix}_VALUE_${key} FALSE PARENT_SCOPE)
      endif()
      # The description follows on the same line after a wide gap, or on the next line.
      if(rest MATCHES "^[^ ]*( [A-Z][A-Z0-9_]*)?( [^ ]+)*   +([^ ].*)$")
        clean_description(desc "${CMAKE_MATCH_3}")
        set(${prefix}_DESC_${key} "${desc}" PARENT_SCOPE)
        set(pending "")
      else()
        set(pending "${key}")
      endif()
    elseif(pending AND line MATCHES "^      +([^ ].*)$")
      clean_description(desc "${CMAKE_MATCH_1}")
      set(${prefix}_DESC_${pending} "${desc}" PARENT_SCOPE)
      set(pending "")
    endif()
  endforeach()
  set(${prefix}_OPTIONS "${options}" PARENT_SCOPE)
endfunction()

if(NOT CVK OR NOT OUT)
  message(FATAL_ERROR "Docs.cmake needs -DCVK=<cvk binary> and -DOUT=<output directory>")
endif()
file(MAKE_DIRECTORY "${OUT}")

run_help(top_help "${CVK}" --help)
parse_subcommands(SUB "${top_help}")
parse_options(TOP "${top_help}")
if(NOT SUB_NAMES)
  message(FATAL_ERROR "no subcommands found in `cvk --help`")
endif()
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  run_help(help_${skey} "${CVK}" help "${sub}")
  parse_options(OPT_${skey} "${help_${skey}}")
endforeach()

# -- bash --
set(words "")
set(valued "")
set(plain "")
foreach(opt IN LISTS TOP_OPTIONS)
  string(REPLACE "-" "_" key "${opt}")
  list(APPEND words "--${opt}")
  if(NOT "${TOP_SHORT_${key}}" STREQUAL "")
    list(APPEND words "-${TOP_SHORT_${key}}")
  endif()
  if(TOP_FILE_${key})
    list(APPEND valued "--${opt}")
    if(NOT "${TOP_SHORT_${key}}" STREQUAL "")
      list(APPEND valued "-${TOP_SHORT_${key}}")
    endif()
  elseif(TOP_VALUE_${key})
    list(APPEND plain "--${opt}")
    if(NOT "${TOP_SHORT_${key}}" STREQUAL "")
      list(APPEND plain "-${TOP_SHORT_${key}}")
    endif()
  endif()
endforeach()
list(JOIN words " " top_words)
list(JOIN valued " " top_valued)
list(JOIN plain " " top_plain)
list(JOIN SUB_NAMES " " sub_words)
list(JOIN SUB_NAMES "|" sub_pattern)
set(bash_cases "    \"\") opts=\"${top_words} ${sub_words} help\"; valued=\"${top_valued}\"; plain=\"${top_plain}\" ;;\n")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  set(words "")
  set(valued "")
  set(plain "")
  foreach(opt IN LISTS OPT_${skey}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    list(APPEND words "--${opt}")
    if(NOT "${OPT_${skey}_SHORT_${key}}" STREQUAL "")
      list(APPEND words "-${OPT_${skey}_SHORT_${key}}")
    endif()
    if(OPT_${skey}_FILE_${key})
      list(APPEND valued "--${opt}")
      if(NOT "${OPT_${skey}_SHORT_${key}}" STREQUAL "")
        list(APPEND valued "-${OPT_${skey}_SHORT_${key}}")
      endif()
    elseif(OPT_${skey}_VALUE_${key})
      list(APPEND plain "--${opt}")
      if(NOT "${OPT_${skey}_SHORT_${key}}" STREQUAL "")
        list(APPEND plain "-${OPT_${skey}_SHORT_${key}}")
      endif()
    endif()
  endforeach()
  list(JOIN words " " w)
  list(JOIN valued " " v)
  list(JOIN plain " " pl)
  string(APPEND bash_cases "    ${sub}) opts=\"${w}\"; valued=\"${v}\"; plain=\"${pl}\" ;;\n")
endforeach()
file(WRITE "${OUT}/cvk.bash" "# bash completion for cvk; generated from the program's help, do not edit.
_cvk() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"
  local sub=\"\" i opts valued plain
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \"\${COMP_WORDS[i]}\" in
      ${sub_pattern}) sub=\"\${COMP_WORDS[i]}\"; break ;;
      help) COMPREPLY=(\$(compgen -W \"${sub_words}\" -- \"\$cur\")); return ;;
    esac
  done
  case \"\$sub\" in
${bash_cases}  esac
  case \" \$valued \" in
    *\" \$prev \"*) COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;
  esac
  case \" \$plain \" in
    *\" \$prev \"*) COMPREPLY=(); return ;;
  esac
  COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))
}
complete -o default -F _cvk cvk
")

# -- zsh --
function(zsh_specs out_var prefix)
  set(specs "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    set(desc "${${prefix}_DESC_${key}}")
    set(arg "")
    if(${prefix}_VALUE_${key})
      string(TOUPPER "${key}" value_name)
      if(${prefix}_FILE_${key})
        set(arg ":${value_name}:_files")
      else()
        set(arg ":${value_name}: ")
      endif()
    endif()
    set(repeat "")
    if(opt STREQUAL "tags")
      set(repeat "*")
    endif()
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      set(s "${${prefix}_SHORT_${key}}")
      if(repeat)
        string(APPEND specs "    '*'{-${s},--${opt}}'[${desc}]${arg}' \\\n")
      else()
        string(APPEND specs "    '(-${s} --${opt})'{-${s},--${opt}}'[${desc}]${arg}' \\\n")
      endif()
    else()
      string(APPEND specs "    '${repeat}--${opt}[${desc}]${arg}' \\\n")
    endif()
  endforeach()
  set(${out_var} "${specs}" PARENT_SCOPE)
endfunction()
zsh_specs(top_specs TOP)
set(zsh_subs "")
set(zsh_cases "")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  string(APPEND zsh_subs "    '${sub}:${SUB_DESC_${skey}}'\n")
  zsh_specs(specs OPT_${skey})
  string(APPEND zsh_cases "        ${sub})\n          _arguments \\\n${specs}            && ret=0 ;;\n")
endforeach()
file(WRITE "${OUT}/_cvk" "#compdef cvk
# zsh completion for cvk; generated from the program's help, do not edit.
_cvk() {
  local curcontext=\"\$curcontext\" state line ret=1
  typeset -A opt_args
  local -a subcommands
  subcommands=(
${zsh_subs}    'help:Print the help of the given subcommand'
  )
  _arguments -C \\
${top_specs}    '1: :->command' \\
    '*:: :->arguments' && ret=0
  case \$state in
    command) _describe -t commands 'cvk subcommand' subcommands && ret=0 ;;
    arguments)
      case \$line[1] in
${zsh_cases}        help) _describe -t commands 'cvk subcommand' subcommands && ret=0 ;;
      esac ;;
  esac
  return ret
}
_cvk \"\$@\"
")

# -- fish --
set(fish "# fish completion for cvk; generated from the program's help, do not edit.\ncomplete -c cvk -f\n")
function(fish_lines out_var prefix condition)
  set(text "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    set(line "complete -c cvk -n '${condition}'")
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      string(APPEND line " -s ${${prefix}_SHORT_${key}}")
    endif()
    string(APPEND line " -l ${opt}")
    if(${prefix}_VALUE_${key})
      string(APPEND line " -r")
      if(${prefix}_FILE_${key})
        string(APPEND line " -F")
      endif()
    endif()
    string(APPEND line " -d '${${prefix}_DESC_${key}}'\n")
    string(APPEND text "${line}")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
fish_lines(lines TOP "__fish_use_subcommand")
string(APPEND fish "${lines}")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  string(APPEND fish "complete -c cvk -n '__fish_use_subcommand' -a ${sub} -d '${SUB_DESC_${skey}}'\n")
endforeach()
string(APPEND fish "complete -c cvk -n '__fish_use_subcommand' -a help -d 'Print the help of the given subcommand'\n")
string(APPEND fish "complete -c cvk -n '__fish_seen_subcommand_from help' -a '${sub_words}'\n")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  fish_lines(lines OPT_${skey} "__fish_seen_subcommand_from ${sub}")
  string(APPEND fish "${lines}")
endforeach()
file(WRITE "${OUT}/cvk.fish" "${fish}")

# -- man pages --
# A help text as a roff block that keeps its layout.
function(roff_block out_var text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} ".nf\n${text}\n.fi\n" PARENT_SCOPE)
endfunction()

if(HELP2MAN)
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${top_help}")
  set(include_text "[DESCRIPTION]\nEach subcommand has options of its own, listed under SUBCOMMANDS below.\n\n[SUBCOMMANDS]\n")
  foreach(sub IN LISTS SUB_NAMES)
    string(REPLACE "-" "_" skey "${sub}")
    roff_block(block "${help_${skey}}")
    string(APPEND include_text ".SS ${sub}\n${block}")
  endforeach()
  string(APPEND include_text "\n[ENVIRONMENT]\n.TP\n.B CORVANE_BACKEND\nBase URL of the backend service.\n"
         ".TP\n.B CORVANE_OPENSSL\nThe openssl program used to sign Zephyr releases.\n"
         ".TP\n.B ALL_PROXY, HTTPS_PROXY, HTTP_PROXY\nProxy for every request (also in lower case).\n"
         "\n[SEE ALSO]\n.BR cvk-devserver (1)\n")
  file(WRITE "${OUT}/cvk.h2m" "${include_text}")
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section 1 --version-string "${version}"
            --name "Corvane Release Helper: build, sign and upload OTA release manifests"
            --include "${OUT}/cvk.h2m" --output "${OUT}/cvk.1" "${CVK}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for cvk: ${err}")
  endif()
  if(DEVSERVER)
    file(WRITE "${OUT}/cvk-devserver.h2m" "[SEE ALSO]\n.BR cvk (1)\n")
    execute_process(
      COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section 1 --version-string "${version}"
              --name "local development backend for cvk (not the Corvane backend service)"
              --include "${OUT}/cvk-devserver.h2m" --output "${OUT}/cvk-devserver.1" "${DEVSERVER}"
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "help2man failed for cvk-devserver: ${err}")
    endif()
  endif()
endif()

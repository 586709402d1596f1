# Man pages and bash, zsh and fish completions for cvk, generated at build time from the programs' own help:
# `cvk --help`, `cvk help <subcommand>` and `cvk-devserver --help`. The options, their values, defaults,
# variables and descriptions come from there, so the pages and completions follow every change of the command
# line; what the help cannot say (the environment, exit statuses, files, examples) is written below, once.
#
# Included from CMakeLists.txt it defines the target `cvk_docs` and the install rules. Run as a script
# (cmake -DCVK=... -DOUT=... [-DDEVSERVER=...] [-DGZIP=...] -P cmake/Docs.cmake) it generates the files:
# cvk.1 and cvk-devserver.1 (and, with GZIP, cvk.1.gz and cvk-devserver.1.gz, compressed as Debian wants them),
# cvk.bash, _cvk and cvk.fish.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  include(GNUInstallDirs)
  find_program(GZIP_EXECUTABLE gzip)
  set(CVK_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions"
      CACHE STRING "Where zsh completions are installed (below the prefix)")
  set(_docs ${PROJECT_BINARY_DIR}/docs)
  set(_outputs ${_docs}/cvk.bash ${_docs}/_cvk ${_docs}/cvk.fish ${_docs}/cvk.1)
  set(_args -DCVK=$<TARGET_FILE:cvk> -DOUT=${_docs})
  set(_depends cvk ${CMAKE_CURRENT_LIST_FILE})
  set(_pages cvk)
  if(TARGET cvk-devserver)
    list(APPEND _outputs ${_docs}/cvk-devserver.1)
    list(APPEND _args -DDEVSERVER=$<TARGET_FILE:cvk-devserver>)
    list(APPEND _depends cvk-devserver)
    list(APPEND _pages cvk-devserver)
  endif()
  if(GZIP_EXECUTABLE)
    list(APPEND _args -DGZIP=${GZIP_EXECUTABLE})
    foreach(_page IN LISTS _pages)
      list(APPEND _outputs ${_docs}/${_page}.1.gz)
    endforeach()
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
  foreach(_page IN LISTS _pages)
    if(GZIP_EXECUTABLE)
      install(FILES ${_docs}/${_page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
      install(FILES ${_docs}/${_page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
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

# Lines of `text` as a list. List separators and brackets are kept as @SC@, @LB@ and @RB@, which `decoded`
# turns back into themselves when a text is written out.
function(help_lines out_var text)
  string(REPLACE ";" "@SC@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

function(decoded out_var text)
  string(REPLACE "@SC@" ";" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# A description for the completions: one line, no quoting characters, at most 90 characters.
function(clean_description out_var text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "@(SC|LB|RB)@" "" text "${text}")
  string(REGEX REPLACE "[`'\"$\\\\:()]" "" text "${text}")
  string(LENGTH "${text}" length)
  if(length GREATER 90)
    string(SUBSTRING "${text}" 0 87 text)
    set(text "${text}...")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The about text of a help (the lines before "Usage:"), its first line (`skip` lines) left out.
function(help_about out_var text skip)
  help_lines(lines "${text}")
  set(about "")
  set(n 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage:")
      break()
    endif()
    if(n GREATER_EQUAL skip)
      string(APPEND about "${line}\n")
    endif()
    math(EXPR n "${n} + 1")
  endforeach()
  string(STRIP "${about}" about)
  set(${out_var} "${about}" PARENT_SCOPE)
endfunction()

# The subcommands listed by the top-level help: sets <prefix>_NAMES and <prefix>_ABOUT_<name>.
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
        string(REPLACE "-" "_" key "${name}")
        set(${prefix}_ABOUT_${key} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      endif()
    elseif(inside AND NOT line MATCHES "^ ")
      set(inside FALSE)
    endif()
  endforeach()
  set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

# The options of one help text: sets <prefix>_OPTIONS (long names), and per option (key: the long name with "_"
# for "-") <prefix>_SHORT_<key>, _VALUE_<key> (the value's name, empty for a switch), _DEFAULT_<key>, _ENV_<key>
# (the variables, as the help names them), _REQUIRED_<key>, _DESC_<key> (the whole description on one line).
#
# An option line is "  [-s,]--long" followed by what the help printer says of the value (" NAME[:RANGE]",
# "=DEFAULT", " ...", " REQUIRED", " (Env:VARIABLES)", " Needs: ...", " Excludes: ...") and the description, on
# the same line or on the lines below it, indented. The parts are taken off one by one, so a description that
# begins right after a long name is still told apart from the name.
function(parse_options prefix text)
  help_lines(lines "${text}")
  set(options "")
  set(key "")
  set(inside FALSE) # below "Options:", until the next heading
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ ]")
      set(key "")
      if(line MATCHES "^Options:")
        set(inside TRUE)
      else()
        set(inside FALSE)
      endif()
    elseif(inside AND line MATCHES "^  (-([A-Za-z0-9]),)?--([a-z0-9][a-z0-9-]*)(.*)$")
      set(short "${CMAKE_MATCH_2}")
      set(long "${CMAKE_MATCH_3}")
      set(rest "${CMAKE_MATCH_4}")
      string(REPLACE "-" "_" key "${long}")
      list(APPEND options "${long}")
      set(value "")
      set(default "")
      set(env "")
      set(required FALSE)
      if(rest MATCHES "^ ([A-Z][A-Z0-9_]*)([ =:].*|)$")
        set(value "${CMAKE_MATCH_1}")
        set(rest "${CMAKE_MATCH_2}")
        if(rest MATCHES "^:[^=]*(=.*)$")
          set(rest "${CMAKE_MATCH_1}")
        endif()
      endif()
      if(rest MATCHES "^=([^ ]*)(.*)$")
        set(default "${CMAKE_MATCH_1}")
        set(rest "${CMAKE_MATCH_2}")
      endif()
      if(rest MATCHES "^ \\.\\.\\.(.*)$")
        set(rest "${CMAKE_MATCH_1}")
      endif()
      if(rest MATCHES "^ REQUIRED(.*)$")
        set(required TRUE)
        set(rest "${CMAKE_MATCH_1}")
      endif()
      if(rest MATCHES "^ \\(Env:([^)]*)\\)(.*)$")
        set(env "${CMAKE_MATCH_1}")
        set(rest "${CMAKE_MATCH_2}")
      endif()
      if(rest MATCHES "^ Needs:(( --?[a-z0-9-]+)+)(.*)$")
        set(rest "${CMAKE_MATCH_3}")
      endif()
      if(rest MATCHES "^ Excludes:(( --?[a-z0-9-]+)+)(.*)$")
        set(rest "${CMAKE_MATCH_3}")
      endif()
      string(STRIP "${rest}" desc)
      set(${prefix}_SHORT_${key} "${short}" PARENT_SCOPE)
      set(${prefix}_VALUE_${key} "${value}" PARENT_SCOPE)
      set(${prefix}_DEFAULT_${key} "${default}" PARENT_SCOPE)
      set(${prefix}_ENV_${key} "${env}" PARENT_SCOPE)
      set(${prefix}_REQUIRED_${key} "${required}" PARENT_SCOPE)
    elseif(key AND line MATCHES "^      +([^ ].*)$")
      # A line of the description (a forced line break of the help); a line of blanks adds nothing.
      string(STRIP "${CMAKE_MATCH_1}" more)
      if(desc STREQUAL "")
        set(desc "${more}")
      else()
        string(APPEND desc " ${more}")
      endif()
    elseif(key AND NOT line MATCHES "^ +$")
      set(key "")
    endif()
    if(key)
      set(${prefix}_DESC_${key} "${desc}" PARENT_SCOPE)
    endif()
  endforeach()
  set(${prefix}_OPTIONS "${options}" PARENT_SCOPE)
endfunction()

# What completes the value of an option: "files" for a path on this machine, a list of words for an option with
# fixed values, or nothing (a token, a tag, a path on the device, a command line).
function(value_completion out_var sub long)
  set(completion "")
  if(long STREQUAL "signing-method")
    set(completion "local remote external")
  elseif(long MATCHES "^(secret-key|manifest-path|config-path|config)$")
    set(completion "files")
  elseif(long STREQUAL "target" AND sub MATCHES "^(prepare|zephyr)$")
    set(completion "files")
  elseif(long STREQUAL "path" AND sub STREQUAL "identity")
    set(completion "files")
  endif()
  set(${out_var} "${completion}" PARENT_SCOPE)
endfunction()

if(NOT CVK OR NOT OUT)
  message(FATAL_ERROR "Docs.cmake needs -DCVK=<cvk binary> and -DOUT=<output directory>")
endif()
file(MAKE_DIRECTORY "${OUT}")

# The programs' own texts only: no variable of this environment may change what they print.
foreach(variable CORVANE_TOKEN CORVANE_KEY CORVANE_KEY_PASS CORVANE_SIGNING_METHOD CORVANE_MANIFEST_PATH CORVANE_TAGS
                 CORVANE_EXTERNAL_SIGN CORVANE_PUBLIC_KEY CORVANE_RETRIES CORVANE_TRANSFERS CORVANE_INCREMENTAL)
  unset(ENV{${variable}})
endforeach()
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
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" version "${top_help}")

# -- bash --
# Per subcommand: the words offered, the options whose value is a file name, those with fixed values (and the
# values), and those whose value is anything else (nothing is offered for it).
function(bash_case out_var prefix sub)
  set(words "")
  set(files "")
  set(plain "")
  set(fixed "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    set(names "--${opt}")
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      list(APPEND names "-${${prefix}_SHORT_${key}}")
    endif()
    list(APPEND words ${names})
    if("${${prefix}_VALUE_${key}}" STREQUAL "")
      continue()
    endif()
    value_completion(completion "${sub}" "${opt}")
    if(completion STREQUAL "files")
      list(APPEND files ${names})
    elseif(completion)
      list(JOIN names "|" pattern)
      string(APPEND fixed "        ${pattern}) COMPREPLY=(\$(compgen -W \"${completion}\" -- \"\$cur\")); return ;;\n")
    else()
      list(APPEND plain ${names})
    endif()
  endforeach()
  list(JOIN words " " words)
  list(JOIN files " " files)
  list(JOIN plain " " plain)
  set(label "${sub}")
  if(sub STREQUAL "")
    set(label "\"\"")
    string(APPEND words " ${sub_words} help")
  endif()
  set(text "    ${label})\n      opts=\"${words}\"; files=\" ${files} \"; plain=\" ${plain} \"\n")
  if(fixed)
    string(APPEND text "      case \"\$prev\" in\n${fixed}      esac\n")
  endif()
  set(${out_var} "${text}      ;;\n" PARENT_SCOPE)
endfunction()

list(JOIN SUB_NAMES " " sub_words)
list(JOIN SUB_NAMES "|" sub_pattern)
# The global options that take a value: the word after one is its value, never the subcommand (a tag may be
# named "prepare").
set(top_valued "")
foreach(opt IN LISTS TOP_OPTIONS)
  string(REPLACE "-" "_" key "${opt}")
  if(NOT "${TOP_VALUE_${key}}" STREQUAL "")
    list(APPEND top_valued "--${opt}")
    if(NOT "${TOP_SHORT_${key}}" STREQUAL "")
      list(APPEND top_valued "-${TOP_SHORT_${key}}")
    endif()
  endif()
endforeach()
list(JOIN top_valued "|" top_valued_pattern)
list(JOIN top_valued " " top_valued_words)
bash_case(bash_cases TOP "")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  bash_case(text OPT_${skey} "${sub}")
  string(APPEND bash_cases "${text}")
endforeach()
file(WRITE "${OUT}/cvk.bash" "# bash completion for cvk; generated from the program's help, do not edit.
_cvk() {
  local cur=\"\${COMP_WORDS[COMP_CWORD]}\" prev=\"\${COMP_WORDS[COMP_CWORD-1]}\"
  local sub=\"\" i opts files plain
  # bash breaks \"--name=value\" into three words: the value is completed after the \"=\", for the option before it.
  if [[ \$cur == = ]]; then
    cur=\"\"
  elif [[ \$prev == = ]] && ((COMP_CWORD >= 3)); then
    prev=\"\${COMP_WORDS[COMP_CWORD-2]}\"
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case \"\${COMP_WORDS[i]}\" in
      ${sub_pattern}) sub=\"\${COMP_WORDS[i]}\"; break ;;
      help) COMPREPLY=(\$(compgen -W \"${sub_words}\" -- \"\$cur\")); return ;;
      ${top_valued_pattern})
        ((i++))
        [[ \${COMP_WORDS[i]} == = ]] && ((i++)) ;;
    esac
  done
  case \"\$sub\" in
${bash_cases}  esac
  case \"\$files\" in
    *\" \$prev \"*) compopt -o filenames 2>/dev/null; COMPREPLY=(\$(compgen -f -- \"\$cur\")); return ;;
  esac
  case \"\$plain\" in
    *\" \$prev \"*) COMPREPLY=(); return ;;
  esac
  COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))
}
complete -F _cvk cvk
")

# -- zsh --
function(zsh_specs out_var prefix sub)
  set(specs "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    clean_description(desc "${${prefix}_DESC_${key}}")
    set(arg "")
    if(NOT "${${prefix}_VALUE_${key}}" STREQUAL "")
      set(value_name "${${prefix}_VALUE_${key}}")
      value_completion(completion "${sub}" "${opt}")
      if(completion STREQUAL "files")
        set(arg ":${value_name}:_files")
      elseif(completion)
        set(arg ":${value_name}:(${completion})")
      else()
        set(arg ":${value_name}: ")
      endif()
    endif()
    set(repeat "")
    if(opt STREQUAL "tags")
      set(repeat "*")
    endif()
    # "--name=": the value in the next word or after "=" in the same one.
    set(equals "")
    if(arg)
      set(equals "=")
    endif()
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      set(s "${${prefix}_SHORT_${key}}")
      if(repeat)
        string(APPEND specs "    '*'{-${s},--${opt}${equals}}'[${desc}]${arg}' \\\n")
      else()
        string(APPEND specs "    '(-${s} --${opt})'{-${s},--${opt}${equals}}'[${desc}]${arg}' \\\n")
      endif()
    else()
      string(APPEND specs "    '${repeat}--${opt}${equals}[${desc}]${arg}' \\\n")
    endif()
  endforeach()
  set(${out_var} "${specs}" PARENT_SCOPE)
endfunction()
zsh_specs(top_specs TOP "")
set(zsh_subs "")
set(zsh_cases "")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  clean_description(desc "${SUB_ABOUT_${skey}}")
  string(APPEND zsh_subs "    '${sub}:${desc}'\n")
  zsh_specs(specs OPT_${skey} "${sub}")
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
${top_specs}    '(-)1: :->command' \\
    '(-)*:: :->arguments' && ret=0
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
set(fish [==[# fish completion for cvk; generated from the program's help, do not edit.
complete -c cvk -f
# The subcommand on the line: the first word that is neither an option nor the value of a global option (a tag
# may be named "prepare"). Fails when there is none yet.
function __cvk_subcommand
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case @SUBCOMMANDS@ help
                echo $words[1]
                return 0
            case @VALUED@
                set -e words[1]
        end
        set -e words[1]
    end
    return 1
end
# Whether the subcommand on the line is the one given (none given: whether there is none yet).
function __cvk_using
    set -l sub (__cvk_subcommand)
    test "$sub" = "$argv[1]"
end
]==])
string(REPLACE "@SUBCOMMANDS@" "${sub_words}" fish "${fish}")
string(REPLACE "@VALUED@" "${top_valued_words}" fish "${fish}")
function(fish_lines out_var prefix sub condition)
  set(text "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    string(REPLACE "-" "_" key "${opt}")
    clean_description(desc "${${prefix}_DESC_${key}}")
    set(line "complete -c cvk -n '${condition}'")
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      string(APPEND line " -s ${${prefix}_SHORT_${key}}")
    endif()
    string(APPEND line " -l ${opt}")
    # -r -F: a value, completed with file names; -x: a value, and no file names for it.
    if(NOT "${${prefix}_VALUE_${key}}" STREQUAL "")
      value_completion(completion "${sub}" "${opt}")
      if(completion STREQUAL "files")
        string(APPEND line " -r -F")
      elseif(completion)
        string(APPEND line " -x -a '${completion}'")
      else()
        string(APPEND line " -x")
      endif()
    endif()
    string(APPEND line " -d '${desc}'\n")
    string(APPEND text "${line}")
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
# Before the subcommand: no subcommand among the words yet (the stock __fish_use_subcommand and
# __fish_seen_subcommand_from would take the value of -t for one).
set(before_subcommand "__cvk_using")
fish_lines(lines TOP "" "${before_subcommand}")
string(APPEND fish "${lines}")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  clean_description(desc "${SUB_ABOUT_${skey}}")
  string(APPEND fish "complete -c cvk -n '${before_subcommand}' -a ${sub} -d '${desc}'\n")
endforeach()
string(APPEND fish "complete -c cvk -n '${before_subcommand}' -a help -d 'Print the help of the given subcommand'\n")
string(APPEND fish "complete -c cvk -n '__cvk_using help' -a '${sub_words}'\n")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  fish_lines(lines OPT_${skey} "${sub}" "__cvk_using ${sub}")
  string(APPEND fish "${lines}")
endforeach()
file(WRITE "${OUT}/cvk.fish" "${fish}")

# -- man pages --
# Text for roff: backslashes escaped, a line that would begin with a control character protected, and the
# hyphens of option names made minus signs, so that they can be copied into a shell.
function(roff out_var text)
  decoded(text "${text}")
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|[ (\"'/,=\n])--([A-Za-z0-9])" "\\1\\\\-\\\\-\\2" text "${text}")
  string(REGEX REPLACE "(^|[ (\"'/,=\n])-([A-Za-z0-9])" "\\1\\\\-\\2" text "${text}")
  # The inner hyphens of those names too ("\-\-tls\-dev\-ca").
  while(text MATCHES "\\\\-[A-Za-z0-9]+-[A-Za-z0-9]")
    string(REGEX REPLACE "(\\\\-[A-Za-z0-9]+)-([A-Za-z0-9])" "\\1\\\\-\\2" text "${text}")
  endwhile()
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The options of a help as a roff list; `skip` lists long names left out (the -h of every subcommand).
function(roff_options out_var prefix skip)
  set(page "")
  foreach(opt IN LISTS ${prefix}_OPTIONS)
    if(opt IN_LIST skip)
      continue()
    endif()
    string(REPLACE "-" "_" key "${opt}")
    string(REPLACE "-" "\\-" long "${opt}")
    set(head "\\fB\\-\\-${long}\\fR")
    if(NOT "${${prefix}_SHORT_${key}}" STREQUAL "")
      set(head "\\fB\\-${${prefix}_SHORT_${key}}\\fR, ${head}")
    endif()
    if(NOT "${${prefix}_VALUE_${key}}" STREQUAL "")
      string(APPEND head " \\fI${${prefix}_VALUE_${key}}\\fR")
    endif()
    roff(desc "${${prefix}_DESC_${key}}")
    # Each note on a line of its own: the help texts do not all end their last sentence.
    string(APPEND page ".TP\n${head}\n${desc}\n")
    if(DEFINED man_note_${prefix}_${key})
      string(APPEND page ".br\n${man_note_${prefix}_${key}}\n")
    endif()
    if(${prefix}_REQUIRED_${key})
      string(APPEND page ".br\nRequired.\n")
    endif()
    if(NOT "${${prefix}_DEFAULT_${key}}" STREQUAL "")
      roff(default "${${prefix}_DEFAULT_${key}}")
      string(APPEND page ".br\nDefault: \\fB${default}\\fR\n")
    endif()
    if(NOT "${${prefix}_ENV_${key}}" STREQUAL "")
      string(REPLACE " or " "\\fR or \\fB" env "${${prefix}_ENV_${key}}")
      string(APPEND page ".br\nEnvironment: \\fB${env}\\fR\n")
    endif()
  endforeach()
  set(${out_var} "${page}" PARENT_SCOPE)
endfunction()

# One entry of a hand-written list: `term` in bold, then `text`.
function(entry page term text)
  set(${page} "${${page}}.TP\n.B ${term}\n${text}\n" PARENT_SCOPE)
endfunction()

function(write_page name text)
  file(WRITE "${OUT}/${name}.1" "${text}")
  if(GZIP)
    # -n: no name or time stamp, so the compressed page is the same on every build.
    execute_process(COMMAND "${GZIP}" -9nc "${OUT}/${name}.1" OUTPUT_FILE "${OUT}/${name}.1.gz" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip failed for ${name}.1")
    endif()
  endif()
endfunction()

# What the page says of an option beyond its help line.
set(man_note_TOP_external_sign "In fact, the command gets the canonical manifest text itself (not a file) as its
last argument, after the words of \\fIEXTERNAL_SIGN\\fR (split at white space, no shell); everything it prints
on standard output, white space at the start and end removed, is stored as the signature.
It must exit with status 0.
The whole protocol, with its limits and an example, is in \\fI/usr/share/doc/cvk/docs/signing.md.gz\\fR.")

help_about(top_about "${top_help}" 1)
string(REGEX REPLACE "\n.*" "" top_about "${top_about}")
set(page ".\\\" Generated from the help of cvk ${version} by cmake/Docs.cmake; do not edit.
.TH CVK 1 \"\" \"cvk ${version}\" \"User Commands\"
.\\\" Left-aligned and unhyphenated: option and variable names stay whole.
.ad l
.nh
.SH NAME
cvk \\- Corvane Release Helper: build, sign and upload OTA release manifests
.SH SYNOPSIS
.B cvk
[\\fIglobal options\\fR] \\fIsubcommand\\fR [\\fIoptions\\fR]
.br
.B cvk help
[\\fIsubcommand\\fR]
.SH DESCRIPTION
${top_about}
.PP
\\fBcvk\\fR ships over-the-air updates to embedded Linux and Zephyr devices through the Corvane backend.
It builds and signs a release manifest, compresses and hashes the assets, uploads them, checks a release as a
device will, fetches the released manifest and provisions devices.
It runs one subcommand per invocation, on a workstation or in a build pipeline.
.PP
The global options come before the subcommand, a subcommand's own options after it.
Every option of a project (the signing method, the tags, the manifest path, the token) can also be set in the
environment, once per project (see \\fBENVIRONMENT\\fR); a value on the command line wins.
Progress lines and the final error report go to standard error, all other lines to standard output; with
\\fB\\-\\-json\\fR, standard output holds one JSON document instead.
.SH OPTIONS
These global options come before the subcommand.
")
roff_options(text TOP "")
string(APPEND page "${text}.SH SUBCOMMANDS\nEach subcommand also takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR.\n")
foreach(sub IN LISTS SUB_NAMES)
  string(REPLACE "-" "_" skey "${sub}")
  roff(about "${SUB_ABOUT_${skey}}")
  roff_options(text OPT_${skey} "help")
  string(APPEND page ".SS ${sub}\n${about}\n${text}")
endforeach()
string(APPEND page ".SS help\nPrint the help of the tool, or of the given subcommand.\n")

set(env "")
entry(env "CORVANE_TOKEN" "The project access token for the backend, as \\fB\\-\\-token\\fR gives it.")
entry(env "CORVANE_TOKEN_FILE" "A file whose first line (without its line feed, or carriage return and line feed)
is the token, when neither \\fB\\-\\-token\\fR
nor \\fBCORVANE_TOKEN\\fR gives one: a mounted secret or a CI's file variable (a leading \\fB~\\fR is the home
directory).
A file that cannot be read, whose first line is empty, or whose token cannot be used, fails naming the
variable and the path.")
entry(env "CORVANE_KEY" "The secret key file, as \\fB\\-\\-secret\\-key\\fR gives it.")
entry(env "CORVANE_KEY_PASS" "The password of the secret key, as \\fB\\-\\-password\\fR gives it (an empty value is an empty password).")
entry(env "CORVANE_KEY_PASS_FILE" "A file whose first line is the password, when neither \\fB\\-\\-password\\fR
nor \\fBCORVANE_KEY_PASS\\fR gives one; read as \\fBCORVANE_TOKEN_FILE\\fR is.")
entry(env "CORVANE_SIGNING_METHOD" "The signing method, as \\fB\\-\\-signing\\-method\\fR gives it:
\\fBlocal\\fR, \\fBremote\\fR or \\fBexternal\\fR; any other value stops the command before it starts.")
entry(env "CORVANE_EXTERNAL_SIGN" "The external signing command, as \\fB\\-\\-external\\-sign\\fR gives it;
it switches the signing method to \\fBexternal\\fR as the option does, unless \\fB\\-\\-signing\\-method\\fR is given on
the command line, which wins.")
entry(env "CORVANE_PUBLIC_KEY" "The public key of the external method, as \\fB\\-\\-public\\-key\\fR gives it.")
entry(env "CORVANE_MANIFEST_PATH" "The manifest file, as \\fB\\-\\-manifest\\-path\\fR gives it.")
entry(env "CORVANE_TAGS" "The release tags, separated by commas (blanks around a tag are dropped, an empty tag is refused).
A tag that holds a comma comes from \\fB\\-t\\fR; one \\fB\\-t\\fR on the command line replaces them all.")
string(APPEND env ".PP\nFor the last five an empty value counts as unset, so that a project's \\fI.env\\fR can clear one.\n")
entry(env "CORVANE_BACKEND" "The base URL of the backend service (default \\fBhttps://api.corvane.io\\fR): an
\\fBhttp://\\fR or \\fBhttps://\\fR URL with a host, and no query or fragment. One that cannot be used fails
every request, naming the variable.")
entry(env "CORVANE_CA_BUNDLE" "A PEM file of certificates trusted beside the built-in root authorities (a
self-hosted backend's private CA, a TLS-inspecting proxy; a leading \\fB~\\fR is the home directory). A regular
file of at most 16 MiB; one that
cannot be used fails every request, naming the variable and the path.")
entry(env "CORVANE_RETRIES" "How often a failed upload or GET is tried again, as \\fB\\-\\-retries\\fR gives it (default 0).")
entry(env "CORVANE_TRANSFERS" "How many payloads move at once, as \\fB\\-\\-transfers\\fR gives it (1 to 64, default 8).")
entry(env "CORVANE_INCREMENTAL" "\\fB1\\fR: \\fBrelease\\fR uploads only the payloads that the backend's current release
does not hold, as \\fB\\-\\-incremental\\fR does; \\fB0\\fR or empty: every payload.")
entry(env "CORVANE_STALL_SECONDS" "How long a transfer may move less than 1 KiB before it fails (default 60; 0 turns
the limit off).")
entry(env "CORVANE_OPENSSL" "The \\fBopenssl\\fR program that signs Zephyr releases (default: \\fBopenssl\\fR on \\fBPATH\\fR).")
entry(env "ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy" "The proxy of every request:
the first of them that is set and not empty. \\fBhttp://\\fR, \\fBsocks4://\\fR, \\fBsocks4a://\\fR and
\\fBsocks5://\\fR proxies; any other fails the request naming the variable.")
entry(env "NO_PROXY, no_proxy" "Hosts reached without the proxy, separated by commas: names, domain suffixes,
addresses, or \\fB*\\fR for all.")
entry(env "HOME" "The home directory, where \\fB~\\fR in a path and the default key files lead.")
entry(env "TMPDIR" "The temporary-files directory (default \\fI/tmp\\fR): backup manifests and the Zephyr signing files.")
entry(env "TERM" "Progress lines are drawn only when standard error is a terminal and \\fBTERM\\fR is set and not \\fBdumb\\fR.")
entry(env "PATH" "Where the external signing command and \\fBopenssl\\fR are found.")

set(files "")
entry(files "./manifest.json" "The release manifest (\\fB\\-\\-manifest\\-path\\fR). It is written whole or not at all.")
entry(files "./config.json" "The device configuration that \\fBinit\\fR writes (\\fB\\-\\-config\\-path\\fR).")
entry(files "./identity.json" "The device identity that \\fBidentity\\fR writes (\\fB\\-\\-path\\fR); never replaced.")
entry(files "~/.minisign/minisign.key" "The local minisign secret key, made by \\fBkeygen\\fR or \\fBinit\\fR and encrypted with
the password; the default of \\fB\\-\\-secret\\-key\\fR for local signing.")
entry(files "~/.corvane/signing.key" "The ECDSA P-256 key that signs Zephyr releases; the default of \\fB\\-\\-secret\\-key\\fR for
\\fBzephyr\\fR.")
entry(files "ASSET.corvanezstd" "The compressed payload that \\fBprepare\\fR writes beside each asset and
\\fBrelease\\fR removes once it is uploaded.")
entry(files "TARGET.zip" "The archive of a tree that \\fBprepare \\-\\-zip\\-target\\fR writes beside it.")
entry(files "\$TMPDIR/current-manifest-TIMESTAMP.json" "The backend's current release, signed again, that \\fBrelease\\fR uploads as
its backup.")
entry(files ".NAME.tmp-XXXXXX" "A file being written beside its final name, renamed into place once it is whole.
An interrupted \\fBprepare\\fR, \\fBrelease\\fR or \\fBzephyr\\fR removes its own (\\fBzephyr\\fR also the manifest
it made); one left by a killed run is never taken for an asset.")

set(page_env "${env}")
string(APPEND page ".SH ENVIRONMENT
Settings come only from the command line and the environment; a value on the command line wins over its
variable.
${page_env}.SH EXIT STATUS
.TP
.B 0
The subcommand succeeded, or help or the version was printed.
.TP
.B 1
The subcommand failed (for \\fBverify\\fR: a check failed or could not be made); the error report is on
standard error.
.TP
.B 2
The command line was refused, or a setting in the environment could not be used (a file variable, a list of
tags); nothing was run.
.TP
.B 128+N
The run was ended by signal \\fIN\\fR: 130 for SIGINT (Ctrl-C), 143 for SIGTERM, 129 for SIGHUP.
The progress line is erased first.
.SH FILES
${files}.SH EXAMPLES
A release from a pipeline, the project's settings in the environment:
.PP
.RS 4
.nf
set \\-e
export CORVANE_SIGNING_METHOD=remote CORVANE_TAGS=stable
export CORVANE_TOKEN_FILE=/run/secrets/corvane-token
cvk prepare \\-t build/rootfs
cvk verify
cvk release \\-\\-dry\\-run
cvk release
cvk verify \\-\\-released \\-\\-json > release\\-check.json
.fi
.RE
.PP
The new version, and what a dry run would upload, each failing when \\fBcvk\\fR fails:
.PP
.RS 4
.nf
set \\-o pipefail
cvk release \\-\\-json | jq \\-er .version
cvk release \\-\\-dry\\-run \\-\\-json | jq \\-er '.uploads[].payload'
.fi
.RE
.PP
The first release of a project, made by hand:
.PP
.RS 4
.nf
cvk init \\-\\-persist /data/ota
cvk prepare \\-t rootfs.img
cvk release
.fi
.RE
.SH SEE ALSO
.BR cvk\\-devserver (1),
.BR minisign (1),
.BR openssl (1),
.BR jq (1).
The README in \\fI/usr/share/doc/cvk/\\fR, the pages on pipelines, JSON answers and signatures in
\\fI/usr/share/doc/cvk/docs/\\fR, and the PKCS#11 signer in \\fI/usr/share/doc/cvk/examples/signers/\\fR.
")
write_page(cvk "${page}")

if(DEVSERVER)
  run_help(dev_help "${DEVSERVER}" --help)
  parse_options(DEV "${dev_help}")
  help_about(dev_about "${dev_help}" 2)
  roff(dev_about "${dev_about}")
  string(REPLACE "\n\n" "\n.PP\n" dev_about "${dev_about}")
  # The footer of the help ("Details:"), a paragraph after each sentence that ends a line.
  help_lines(dev_lines "${dev_help}")
  set(details "")
  set(inside FALSE)
  foreach(line IN LISTS dev_lines)
    if(line MATCHES "^Details:")
      set(inside TRUE)
    elseif(inside AND line MATCHES "^  (.*)$")
      roff(text "${CMAKE_MATCH_1}")
      string(APPEND details "${text}\n")
      if(text MATCHES "\\.$")
        string(APPEND details ".PP\n")
      endif()
    endif()
  endforeach()
  roff_options(dev_options DEV "")
  set(dev_env "")
  entry(dev_env "CORVANE_DEVSERVER_TOKEN" "The token, when neither \\fB\\-\\-token\\fR nor \\fB\\-\\-token\\-file\\fR gives one.")
  entry(dev_env "CORVANE_DEVSERVER_TOKEN_FILE" "A file whose first line (without its line feed, or carriage return
and line feed) is the token, when neither the options nor \\fBCORVANE_DEVSERVER_TOKEN\\fR give one. A file that
cannot be read, whose first line is empty, or whose token holds a control character, stops the start naming
the variable and the path.")
  set(page ".\\\" Generated from the help of cvk-devserver ${version} by cmake/Docs.cmake; do not edit.
.TH CVK-DEVSERVER 1 \"\" \"cvk ${version}\" \"User Commands\"
.ad l
.nh
.SH NAME
cvk-devserver \\- local development backend for cvk (not the Corvane backend service)
.SH SYNOPSIS
.B cvk\\-devserver
[\\fIoptions\\fR]
.SH DESCRIPTION
${dev_about}
.SH OPTIONS
${dev_options}.SH DETAILS
${details}.SH ENVIRONMENT
${dev_env}.SH EXIT STATUS
.TP
.B 0
The server was stopped by SIGINT, SIGTERM or SIGHUP, or help or the version was printed.
.TP
.B 1
The server could not start: the data directory or the TLS files cannot be used, or the port is taken.
.TP
.B 2
The command line was refused (an address beyond loopback without \\fB\\-\\-allow\\-non\\-loopback\\fR), or the
token file cannot be used.
.SH FILES
.TP
.I DATA_DIR
The data directory (\\fB\\-\\-data\\-dir\\fR, mode 0700, owned by the user the server runs as): payloads,
releases per tag set with their history (\\fIDATA_DIR/releases\\fR), the signing key, the development CA
(\\fIDATA_DIR/ca/ca_cert.pem\\fR) and the registered devices.
.TP
.I DIR/ca_cert.pem
With \\fB\\-\\-tls\\-dev\\-ca\\fR \\fIDIR\\fR: the development CA that \\fBcvk\\fR is given in
\\fBCORVANE_CA_BUNDLE\\fR, beside its key and the server's certificate and key.
.SH EXAMPLES
A server for trying \\fBcvk\\fR offline, over HTTPS, with the token in a file:
.PP
.RS 4
.nf
umask 077; mkdir \\-p ~/cvk\\-dev
head \\-c 24 /dev/urandom | base64 > ~/cvk\\-dev/token
cvk\\-devserver \\-\\-port 0 \\-\\-data\\-dir ~/cvk\\-dev/data \\e
    \\-\\-token\\-file ~/cvk\\-dev/token \\-\\-tls\\-dev\\-ca ~/cvk\\-dev/tls
.fi
.RE
.PP
Then, with the port it prints:
.PP
.RS 4
.nf
export CORVANE_BACKEND=https://127.0.0.1:PORT
export CORVANE_TOKEN_FILE=~/cvk\\-dev/token
export CORVANE_CA_BUNDLE=~/cvk\\-dev/tls/ca_cert.pem
cvk \\-\\-signing\\-method remote keygen
.fi
.RE
.SH SEE ALSO
.BR cvk (1).
Its README, with the endpoints and limits, is \\fI/usr/share/doc/cvk/devserver/README.md.gz\\fR.
")
  write_page(cvk-devserver "${page}")
endif()

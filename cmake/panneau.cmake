# Assembles the panel page from one source per section, run as
#
#   cmake -DDOSSIER=<folder of the sections> -DSORTIE=<page written> -P panneau.cmake
#
# DOSSIER/commun.html is the page itself: its frame, what several sections share (the common
# style, the script's helpers, the start of the page) and, on a line of its own, where each part
# of another section goes:
#
#   /* section NOM */          the style of NOM.html
#   <!-- section NOM -->       its markup; <!-- section NOM.PARTIE --> its markup part PARTIE
#   // section NOM             its script
#
# NOM.html holds its style between the lines "<style>" and "</style>", its script between the
# lines "<script>" and "</script>", and its markup around them; a line "<!-- partie PARTIE -->"
# begins a further part of that markup. A section may be code and style that two others share,
# with no markup of its own (its script's first comment says whose). A part goes in with the
# indentation of its line put in front of each of its lines, blank lines at its edges left out;
# it may hold such lines itself.
# Every part of every section goes in exactly once, and every file of DOSSIER is a section:
# anything else stops the build with the file and the part named.

cmake_minimum_required(VERSION 3.25)

if(NOT CMAKE_SCRIPT_MODE_FILE OR NOT DEFINED DOSSIER OR NOT DEFINED SORTIE)
  message(FATAL_ERROR "panneau : usage cmake -DDOSSIER=... -DSORTIE=... -P panneau.cmake")
endif()

get_filename_component(DOSSIER "${DOSSIER}" ABSOLUTE)

function(echouer texte)
  message(FATAL_ERROR "panneau : ${texte}")
endfunction()

# Blank lines at the edges out, one line end at the end.
function(rogner texte sortie)
  string(REGEX REPLACE "^([ \t]*\n)+" "" texte "${texte}")
  string(REGEX REPLACE "[ \t\n]+$" "" texte "${texte}")
  set(${sortie} "${texte}\n" PARENT_SCOPE)
endfunction()

# Takes out of `texte` (which begins and ends with a line end) the block between the lines
# `ouvre` and `ferme`: its inside in `sortie` (empty when there is none), the rest in `reste`.
function(extraire_bloc fichier texte ouvre ferme sortie reste)
  string(FIND "${texte}" "\n${ouvre}\n" debut)
  if(debut EQUAL -1)
    set(${sortie} "" PARENT_SCOPE)
    set(${reste} "${texte}" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "\n${ouvre}" longueur)
  math(EXPR apres "${debut} + ${longueur}")
  string(SUBSTRING "${texte}" 0 ${debut} avant)
  # From the line end of the opening line: the closing line is found even right after it.
  string(SUBSTRING "${texte}" ${apres} -1 suite)
  string(FIND "${suite}" "\n${ferme}\n" fin)
  if(fin EQUAL -1)
    echouer("${fichier} : « ${ouvre} » sans « ${ferme} »")
  endif()
  string(SUBSTRING "${suite}" 0 ${fin} dedans)
  string(LENGTH "\n${ferme}" longueur)
  math(EXPR fin "${fin} + ${longueur}")
  string(SUBSTRING "${suite}" ${fin} -1 suite)
  set(texte "${avant}${suite}")
  string(FIND "${texte}" "\n${ouvre}\n" encore)
  if(NOT encore EQUAL -1)
    echouer("${fichier} : « ${ouvre} » deux fois")
  endif()
  set(${sortie} "${dedans}" PARENT_SCOPE)
  set(${reste} "${texte}" PARENT_SCOPE)
endfunction()

# A part is the variable `partie_<kind>_<name>`, listed as "<kind>:<name>" in `parties`.
set(parties "")
function(poser_partie genre nom texte)
  rogner("${texte}" texte)
  if(NOT texte STREQUAL "\n")
    set("partie_${genre}_${nom}" "${texte}" PARENT_SCOPE)
    list(APPEND parties "${genre}:${nom}")
    set(parties "${parties}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB fichiers LIST_DIRECTORIES true RELATIVE "${DOSSIER}" "${DOSSIER}/*")
# Editor and system leftovers are no sections.
list(FILTER fichiers EXCLUDE REGEX "^\\.")
list(SORT fichiers)
if(NOT "commun.html" IN_LIST fichiers)
  echouer("${DOSSIER}/commun.html manque")
endif()
foreach(f IN LISTS fichiers)
  if(NOT f MATCHES "^([a-z0-9-]+)\\.html$" OR IS_DIRECTORY "${DOSSIER}/${f}")
    echouer("${DOSSIER}/${f} n'est pas une section (nom.html, en minuscules)")
  endif()
  set(nom "${CMAKE_MATCH_1}")
  if(nom STREQUAL "commun")
    continue()
  endif()
  file(READ "${DOSSIER}/${f}" texte)
  set(texte "\n${texte}\n")
  extraire_bloc("${f}" "${texte}" "<style>" "</style>" style texte)
  extraire_bloc("${f}" "${texte}" "<script>" "</script>" script texte)
  poser_partie(style "${nom}" "${style}")
  poser_partie(script "${nom}" "${script}")
  # The markup: what comes before the first part line, then each named part.
  set(partie "${nom}")
  while(TRUE)
    string(REGEX MATCH "\n<!-- partie ([a-z0-9-]+) -->\n" ligne "${texte}")
    if(ligne STREQUAL "")
      poser_partie(balisage "${partie}" "${texte}")
      break()
    endif()
    set(suivante "${nom}.${CMAKE_MATCH_1}")
    string(FIND "${texte}" "${ligne}" debut)
    string(LENGTH "${ligne}" longueur)
    math(EXPR apres "${debut} + ${longueur} - 1")
    string(SUBSTRING "${texte}" 0 ${debut} avant)
    string(SUBSTRING "${texte}" ${apres} -1 texte)
    if("balisage:${suivante}" IN_LIST parties OR suivante STREQUAL partie)
      echouer("${f} : deux parties ${CMAKE_MATCH_1}")
    endif()
    poser_partie(balisage "${partie}" "${avant}")
    set(partie "${suivante}")
  endwhile()
  string(REGEX MATCH "(^|;)[a-z]+:${nom}(\\.|;|$)" une "${parties}")
  if(une STREQUAL "")
    echouer("${f} est vide")
  endif()
endforeach()

# Each part line of the page, first to last, replaced by its part; a part put in may bring
# part lines of its own, which come next in their turn.
file(READ "${DOSSIER}/commun.html" page)
set(page "\n${page}")
if(NOT page MATCHES "\n$")
  string(APPEND page "\n")
endif()
set(placees "")
set(motif "\n([ \t]*)(/\\* section ([a-z0-9-]+) \\*/|<!-- section ([a-z0-9.-]+) -->|// section ([a-z0-9-]+))\n")
while(TRUE)
  string(REGEX MATCH "${motif}" ligne "${page}")
  if(ligne STREQUAL "")
    break()
  endif()
  set(retrait "${CMAKE_MATCH_1}")
  if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
    set(genre style)
    set(nom "${CMAKE_MATCH_3}")
  elseif(NOT "${CMAKE_MATCH_4}" STREQUAL "")
    set(genre balisage)
    set(nom "${CMAKE_MATCH_4}")
  else()
    set(genre script)
    set(nom "${CMAKE_MATCH_5}")
  endif()
  set(cle "${genre}:${nom}")
  string(STRIP "${ligne}" texte_ligne)
  if(cle IN_LIST placees)
    echouer("« ${texte_ligne} » : cette partie est déjà placée")
  endif()
  if(NOT cle IN_LIST parties)
    echouer("« ${texte_ligne} » : aucune section ne donne cette partie")
  endif()
  list(APPEND placees "${cle}")
  set(partie "${partie_${genre}_${nom}}")
  if(NOT retrait STREQUAL "")
    string(REGEX REPLACE "\n([^\n])" "\n${retrait}\\1" partie "\n${partie}")
    string(SUBSTRING "${partie}" 1 -1 partie)
  endif()
  string(FIND "${page}" "${ligne}" debut)
  string(LENGTH "${ligne}" longueur)
  math(EXPR apres "${debut} + ${longueur}")
  string(SUBSTRING "${page}" 0 ${debut} avant)
  string(SUBSTRING "${page}" ${apres} -1 apres)
  set(page "${avant}\n${partie}${apres}")
endwhile()

foreach(cle IN LISTS parties)
  if(NOT cle IN_LIST placees)
    string(REPLACE ":" ";" champs "${cle}")
    list(GET champs 0 genre)
    list(GET champs 1 nom)
    string(REGEX REPLACE "\\..*" "" section "${nom}")
    if(genre STREQUAL "style")
      set(attendue "/* section ${nom} */")
    elseif(genre STREQUAL "script")
      set(attendue "// section ${nom}")
    else()
      set(attendue "<!-- section ${nom} -->")
    endif()
    echouer("${section}.html : sa partie ${genre} n'est placée nulle part (ligne « ${attendue} » attendue)")
  endif()
endforeach()

string(SUBSTRING "${page}" 1 -1 page)
file(WRITE "${SORTIE}" "${page}")

# The panel page's assembly from its sections (cmake/panneau.cmake):
#
#   cmake -DASSEMBLEUR=<panneau.cmake> -DSECTIONS=<interface/panneau> -DSERVIE=<index.html as
#         ecrire_actifs wrote it> -DTEMP=<scratch folder> -P assemblage.cmake
#
# The page the program serves is what the sections give, the same bytes at every run; a small
# page shows the parts put in with their indentation, one inside another, their text untouched;
# and a section or part left out, a part placed twice or nowhere, or a file that is no section
# stops the assembly, names what is wrong and writes no page.
cmake_minimum_required(VERSION 3.25)

function(echec texte)
  message(SEND_ERROR "${texte}")
endfunction()

# Runs the assembler on `dossier`: its exit status in `statut`, its messages in `messages`.
function(assembler dossier sortie statut messages)
  file(REMOVE "${sortie}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DDOSSIER=${dossier} -DSORTIE=${sortie}
    -P ${ASSEMBLEUR} RESULT_VARIABLE r OUTPUT_VARIABLE o ERROR_VARIABLE e)
  set(${statut} "${r}" PARENT_SCOPE)
  set(${messages} "${o}${e}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${TEMP}")
file(MAKE_DIRECTORY "${TEMP}")

# The program's sections: twice the same page, the one the program serves.
assembler("${SECTIONS}" "${TEMP}/une.html" r1 m1)
assembler("${SECTIONS}" "${TEMP}/deux.html" r2 m2)
if(NOT r1 EQUAL 0 OR NOT r2 EQUAL 0)
  echec("les sections du panneau ne s'assemblent pas : ${m1}${m2}")
else()
  file(SHA256 "${TEMP}/une.html" h1)
  file(SHA256 "${TEMP}/deux.html" h2)
  file(SHA256 "${SERVIE}" servie)
  if(NOT h1 STREQUAL h2)
    echec("deux assemblages des mêmes sections diffèrent")
  endif()
  if(NOT h1 STREQUAL servie)
    echec("${SERVIE} n'est pas la page que donnent les sections de ${SECTIONS}")
  endif()
endif()

# A small page: style, markup parts (one inside another, one named) and script, with what a
# script holds (a template literal, a backslash, semicolons, brackets) kept as it is.
set(petit "${TEMP}/petit")
file(WRITE "${petit}/commun.html" [==[<style>
  /* section a */
</style>
<main>
  <!-- section a -->

  <!-- section b.bas -->
</main>
<script>
// section a
</script>
]==])
file(WRITE "${petit}/a.html" [==[<style>
p {
  margin: 0;
}
</style>


<div>
  <!-- section b -->
</div>

<script>
const x = `${"\\"}`; const [y] = [x];
</script>
]==])
file(WRITE "${petit}/b.html" [==[<p>b</p>
<!-- partie bas -->

<p>bas</p>

  <p>deux</p>
]==])
set(attendue [==[<style>
  p {
    margin: 0;
  }
</style>
<main>
  <div>
    <p>b</p>
  </div>

  <p>bas</p>

    <p>deux</p>
</main>
<script>
const x = `${"\\"}`; const [y] = [x];
</script>
]==])
assembler("${petit}" "${TEMP}/petit.html" r m)
if(NOT r EQUAL 0)
  echec("la petite page ne s'assemble pas : ${m}")
else()
  file(READ "${TEMP}/petit.html" obtenue)
  if(NOT obtenue STREQUAL attendue)
    echec("la petite page assemblée :\n${obtenue}\nattendue :\n${attendue}")
  endif()
endif()

# One fault each, on a copy of the small page: the file written (or removed), its text, and what
# the assembler must say.
set(cas
  "c.html|<p>c</p>\n|c.html : sa partie balisage n'est placée nulle part"
  "commun.html|<!-- section a -->\n/* section a */\n// section a\n|b.html : sa partie balisage n'est placée nulle part (ligne « <!-- section b.bas --> » attendue)"
  "b.html|<p>b</p>\n<!-- partie bas -->\n<p>bas</p>\n<!-- partie bas -->\n<p>encore</p>\n|b.html : deux parties bas"
  "c.html|\n\n|c.html est vide"
  "notes.txt|rien\n|notes.txt n'est pas une section"
  "a.html|<style>\np {}\n|a.html : « <style> » sans « </style> »"
  "a.html|<script>\n</script>\n<script>\n</script>\n|a.html : « <script> » deux fois"
  "commun.html|<!-- section a -->\n<!-- section b.bas -->\n/* section a */\n// section a\n// section a\n|« // section a » : cette partie est déjà placée"
  "commun.html|<!-- section a -->\n<!-- section b.bas -->\n/* section a */\n// section a\n<!-- section z -->\n|« <!-- section z --> » : aucune section ne donne cette partie"
  "commun.html||commun.html manque")
set(n 0)
foreach(c IN LISTS cas)
  math(EXPR n "${n} + 1")
  string(REPLACE "|" ";" champs "${c}")
  list(GET champs 0 fichier)
  list(GET champs 1 texte)
  list(GET champs 2 dit)
  set(copie "${TEMP}/cas-${n}")
  file(COPY "${petit}/" DESTINATION "${copie}")
  if(texte STREQUAL "")
    file(REMOVE "${copie}/${fichier}")
  else()
    string(REPLACE "\\n" "\n" texte "${texte}")
    file(WRITE "${copie}/${fichier}" "${texte}")
  endif()
  assembler("${copie}" "${copie}.html" r m)
  # CMake wraps the lines of a message.
  string(REGEX REPLACE "[ \t\n]+" " " m "${m}")
  string(FIND "${m}" "${dit}" ou)
  if(r EQUAL 0 OR ou EQUAL -1)
    echec("cas ${n} (${fichier}) : « ${dit} » attendu, le programme dit (statut ${r}) : ${m}")
  endif()
  if(EXISTS "${copie}.html")
    echec("cas ${n} (${fichier}) : une page est écrite malgré l'erreur")
  endif()
endforeach()

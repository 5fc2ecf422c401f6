#!/usr/bin/env bash
# The program's start on the headless shell with a data folder of 100,000 registered files in
# 2,000 projects and 200 library links, against the same start on an empty data folder, in the
# same run: the set-up hook's time to its return (best of ${TOURS:-3} starts each; target: at most
# twice the empty start's), and the longest wait of a 10 ms tick on the shell's loop over the
# ${SECONDES:-30} s after the hook's return (worst of the starts; target: under 100 ms). Each
# start gets a fresh copy of its data folder and a private HOME; it runs without network when
# `unshare --net` is allowed, and its service address (port 1 of this computer) answers nothing
# in any case. Run through scripts/bancs, which sets VELK_CONSTRUCTION to the release build.
set -euo pipefail
: "${VELK_CONSTRUCTION:?run through scripts/bancs, or set VELK_CONSTRUCTION to a release build}"
banc="$VELK_CONSTRUCTION/bancs/banc_demarrage"
dossier="$(mktemp -d)"
trap 'rm -rf "$dossier"' EXIT
secondes="${SECONDES:-30}"

isoler=()
if unshare --net true 2>/dev/null; then
  isoler=(unshare --net)
  echo "démarrages sans réseau (unshare --net)"
else
  echo "démarrages avec le réseau de la machine (unshare --net refusé) ;" \
    "le service visé ne répond pas"
fi
echo "charge au début : $(cut -d' ' -f1-3 /proc/loadavg)"

# demarrer NAME: one start over "$dossier/NAME"; prints "hook stall when ticks".
demarrer() {
  local sortie
  if ! sortie=$("${isoler[@]}" "$banc" --demarrer "$dossier/$1" --secondes "$secondes" \
    2>"$dossier/$1.erreurs"); then
    echo "le démarrage ($1) a échoué :" >&2
    cat "$dossier/$1.erreurs" >&2
    tail -20 "$dossier/$1/donnees/journal.txt" >&2 || true
    exit 1
  fi
  echo "$sortie"
}

# The library tree is made once (removing 100,000 files is slow on a busy disk): the start
# writes nothing in it, and each start gets a fresh copy of the data folder and of HOME's own
# folders.
genere=$("$banc" --generer "$dossier/plein")
read -r n_projets n_fichiers n_liens <<<"$genere"
mv "$dossier/plein/donnees" "$dossier/modele"
mesures=()
for ((tour = 1; tour <= ${TOURS:-3}; tour++)); do
  rm -rf "$dossier/vide" "$dossier/plein/donnees"
  find "$dossier/plein/maison" -mindepth 1 -maxdepth 1 -name '.*' -exec rm -rf {} +
  mkdir -p "$dossier/vide"
  cp -a "$dossier/modele" "$dossier/plein/donnees"
  vide=$(demarrer vide)
  read -r c_vide a_vide q_vide t_vide <<<"$vide"
  plein=$(demarrer plein)
  read -r c_plein a_plein q_plein t_plein <<<"$plein"
  awk -v t="$tour" -v cv="$c_vide" -v av="$a_vide" -v qv="$q_vide" -v tv="$t_vide" \
    -v cp="$c_plein" -v ap="$a_plein" -v qp="$q_plein" -v tp="$t_plein" 'BEGIN {
    printf "démarrage %d : vide, crochet %.1f ms, pire attente %.1f ms (à %.1f s, %d tics) ; ",
      t, cv * 1000, av * 1000, qv, tv
    printf "plein, crochet %.1f ms, pire attente %.1f ms (à %.1f s, %d tics)\n",
      cp * 1000, ap * 1000, qp, tp
  }'
  mesures+=("$c_vide $a_vide $c_plein $a_plein")
done
echo "charge à la fin : $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%s\n' "${mesures[@]}" | awk -v p="$n_projets" -v f="$n_fichiers" -v l="$n_liens" \
  -v s="$secondes" '
  NR == 1 || $1 < cv { cv = $1 }
  NR == 1 || $3 < cp { cp = $3 }
  $2 > av { av = $2 }
  $4 > ap { ap = $4 }
  END {
    r = cp / cv
    printf "crochet jusqu'\''à son retour, %d projets, ", p
    printf "%d fichiers au registre, %d liens : %.1f ms ; ", f, l, cp * 1000
    printf "dossier vide : %.1f ms ; rapport %.2f (cible <= 2.00) : %s\n",
      cv * 1000, r, r <= 2 ? "atteinte" : "manquée"
    printf "plus longue attente de la boucle dans les %d s après le crochet : ", s
    printf "%.1f ms ", ap * 1000
    printf "(vide : %.1f ms), rapport à la cible %.2f (cible < 100 ms) : %s\n",
      av * 1000, ap / 0.1, ap < 0.1 ? "atteinte" : "manquée"
  }'

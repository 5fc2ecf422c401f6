// What the panel page's tests share: the answers of a quiet start, a queue entry as the program
// sends it, and readings of what the page shows.

import { ouvrir } from "./soutien.mjs";

export const PAGE = "index.html";

// A quiet start: a signed-in user, the network there, nothing queued, nothing to report.
export const DEPART = {
  etat_reseau: { valeur: { en_ligne: true, coupe_depuis: null } },
  etat_session: { valeur: { connecte: true, jeton_valide: true, courriel: "demo@velk.local" } },
  file: { valeur: [] },
  nouvelles: { valeur: [] },
  maj_disponible: { valeur: null },
  accueil: { valeur: null },
  version: { valeur: "1.6.12" },
  place_etat: { valeur: { libres: 0, liberes: 0, phrase: "0,0 Go libérés, 0,0 Go libres" } },
  erreur_panneau: { valeur: null },
  veilles: { valeur: [] },
  import_plan: { valeur: null },
  miroir_etat: { valeur: null },
  stockage_etat: { erreur: "pas lu ici" },
  canari_phrase: { valeur: null },
  liste_projets: { valeur: [] },
  activites: { valeur: [] },
};

// The commands the program does not answer yet: left without an answer, they answer
// "Command {} not found", as the program does.
export const PAS_ENCORE = Object.fromEntries(["veilles", "nouvelles", "import_plan", "stockage_etat",
  "canari_phrase"].map((n) => [n, undefined]));

// 2026-01-15 10:00 Paris time, where the harness's clock stands.
export const MAINTENANT = Date.parse("2026-01-15T10:00:00+01:00") / 1000;

let numero = 0;
export function tache(champs = {}) {
  numero += 1;
  return {
    id: `t${numero}`, chemin: `/home/demo/Pistes/piste-${numero}.wav`, nom: `piste-${numero}.wav`,
    taille: 1048576, projet: "p1", projet_titre: "Album", etat: "attente", envoye: 0,
    message: null, essais: 0, depuis: null, envoi: null, fichier_id: null, chemin_r2: null,
    empreinte: null, dossier_id: null, ...champs,
  };
}

// Opens the panel with the start answers (`reponses` added over them) and waits for the end of
// its start sequence.
export async function avecPanneau(navigateur, options, corps) {
  const { reponses, ...reste } = options;
  const essai = await ouvrir(navigateur, { horloge: true, ...reste, reponses: { ...DEPART, ...reponses } });
  try {
    await essai.aller(PAGE);
    if (options.attendreDepart !== false) await essai.page.evaluate(() => demarrage);
    await corps(essai);
  } finally {
    await essai.fermer();
  }
}

// The upload rows as shown: name, line under it, state label, button, classes of interest.
export const lignes = (essai) => essai.page.evaluate(() =>
  [...document.querySelectorAll("#liste > .ligne")].map((l) => ({
    nom: l.querySelector(".nom").firstChild?.textContent ?? "",
    sous: l.querySelector(".sous").textContent,
    pastille: l.querySelector(".pastille").textContent,
    bouton: l.querySelector("button")?.textContent ?? null,
  })));

export const texte = (essai, id) => essai.page.evaluate((i) => {
  const e = document.getElementById(i);
  return e.hidden ? null : e.textContent;
}, id);

export const visible = (essai, id) => essai.page.evaluate((i) => !document.getElementById(i).hidden, id);

// What the page sent to the journal, in order.
export const rapports = async (essai) => (await essai.appels())
  .filter((a) => a.nom === "erreur_panneau").map((a) => a.args.texte);

export const commandes = async (essai) => (await essai.appels())
  .map((a) => a.nom).filter((n) => n !== "erreur_panneau");

// Lets the page's pending promise callbacks run: a message is a task of its own, which the
// stopped clock does not hold.
export const calme = (essai) => essai.page.evaluate(() => new Promise((fini) => {
  const canal = new MessageChannel();
  canal.port1.onmessage = () => fini();
  canal.port2.postMessage(null);
}));

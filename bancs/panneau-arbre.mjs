// The panel's project tree at the service's bound: 1,000 projects on this computer of 20 files
// each, painted as after a search (no skeleton) through the page's own painter, beside one bare
// innerHTML assignment of the very markup that painter made, in the same page and the same run.
// Each paint is timed to its finished layout (script, style and layout; the observer of new rows
// included), the two kinds taking turns.

import { lancer, ouvrir } from "../tests/pages/soutien.mjs";
import { DEPART } from "../tests/pages/panneau-commun.mjs";

const PROJETS = 1000;
const FICHIERS = 20;
const TOURS = 15;

const ETATS = [["suivi", "suivi"], ["envoye", "envoyé"], ["a_envoyer", "à envoyer"],
  ["modifie", "modifié localement"], ["conflit", "en conflit"], ["a_recevoir", "à recevoir"]];
const arbre = {
  borne: true,
  projets: Array.from({ length: PROJETS }, (_, i) => {
    const fichiers = Array.from({ length: FICHIERS }, (_, j) => {
      const [etat, etat_lisible] = ETATS[(i + j) % ETATS.length];
      return {
        nom: `Piste ${j + 1} — prise ${i}.wav`, sous_dossier: j % 4 === 0 ? "Stems" : null,
        chemin: etat === "a_recevoir" ? null : `/home/ana/Musique/Studio/Projet ${i}/Piste ${j + 1}.wav`,
        etat, etat_lisible, fichier: `f${i}-${j}`, taille: 48000000,
      };
    });
    const comptes = {};
    for (const f of fichiers) comptes[f.etat] = (comptes[f.etat] ?? 0) + 1;
    return {
      id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`, slug: `projet-${i}`,
      titre: `Projet ${i}`, artiste: i % 3 === 0 ? "Ana" : null,
      chemin: `/home/ana/Musique/Studio/Projet ${i}`, present: true, garde: i % 7 === 0,
      pistes_site: FICHIERS, comptes, fichiers,
    };
  }),
};

const navigateur = await lancer();
const essai = await ouvrir(navigateur, { reponses: DEPART, taille: { width: 520, height: 620 } });
try {
  await essai.aller("index.html");
  await essai.page.evaluate(() => demarrage);
  const d = await essai.page.evaluate(async ([a, tours]) => {
    const conteneur = document.getElementById("arbre");
    peindreArbre(a);
    const balisage = conteneur.innerHTML;
    const vider = async () => {
      conteneur.innerHTML = "";
      void document.body.offsetHeight;
      await new Promise((fini) => setTimeout(fini, 0));
    };
    const mesurer = async (peindre) => {
      await vider();
      const t0 = performance.now();
      peindre();
      void document.body.offsetHeight;
      // New rows' observer runs as a microtask of this paint.
      await Promise.resolve();
      return performance.now() - t0;
    };
    const panneau = [];
    const nu = [];
    for (let k = 0; k < tours; k++) {
      nu.push(await mesurer(() => { conteneur.innerHTML = balisage; }));
      panneau.push(await mesurer(() => peindreArbre(a)));
    }
    return { panneau, nu, blocs: conteneur.querySelectorAll("details.projet").length,
      lignes: conteneur.querySelectorAll(".fichier").length, octets: balisage.length };
  }, [arbre, TOURS]);

  const mediane = (x) => [...x].sort((p, q) => p - q)[Math.floor(x.length / 2)];
  const f = (x) => x.toFixed(1).replace(".", ",");
  console.log(`${PROJETS} projets de ${FICHIERS} fichiers (${d.blocs} blocs, ${d.lignes} lignes, ` +
    `${(d.octets / 1048576).toFixed(1).replace(".", ",")} Mio de balisage), ${TOURS} peints de chaque sorte`);
  console.log(`innerHTML nu : médiane ${f(mediane(d.nu))} ms, plus long ${f(Math.max(...d.nu))} ms`);
  console.log(`panneau      : médiane ${f(mediane(d.panneau))} ms, plus long ${f(Math.max(...d.panneau))} ms`);
  console.log(`rapport panneau / nu : ${(mediane(d.panneau) / mediane(d.nu)).toFixed(2).replace(".", ",")} (cible : au plus 1,5)`);
  console.log(`plus long peint de l'arbre : ${f(Math.max(...d.panneau))} ms`);
} finally {
  await essai.fermer();
  await navigateur.close();
}

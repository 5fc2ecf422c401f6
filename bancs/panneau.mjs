// The panel's upload list under a send: 2,000 queue entries repainted 500 times through the page's
// own `file-changee` listener, with one entry's progress moving at each step, beside the same rows
// set by one bare innerHTML assignment, in the same page and the same run. Each paint is timed to
// its finished layout (script, style and layout; the observer of new rows included).
// Then the import plan of a large library read at once: 3,000 batches (the user has 40 projects)
// repainted through `plan-import`, as at every correction, beside a bare innerHTML assignment of
// the same rows.

import { lancer, ouvrir } from "../tests/pages/soutien.mjs";
import { DEPART } from "../tests/pages/panneau-commun.mjs";

const ENTREES = 2000;
const PEINTS = 500;

const navigateur = await lancer();
const essai = await ouvrir(navigateur, { reponses: DEPART, taille: { width: 520, height: 620 } });
try {
  await essai.aller("index.html");
  await essai.page.evaluate(() => demarrage);
  const session = await essai.page.context().newCDPSession(essai.page);
  const tas = async () => {
    await session.send("HeapProfiler.collectGarbage");
    return (await session.send("Runtime.getHeapUsage")).usedSize;
  };

  const mesurer = (mode) => essai.page.evaluate(async ([mode, entrees, peints]) => {
    const etats = ["attente", "fait", "echec", "attente", "fait"];
    const file = Array.from({ length: entrees }, (_, i) => ({
      id: `t${i}`, nom: `Session ${Math.floor(i / 12)} — piste ${i}.wav`, taille: 48000000 + i,
      projet: `p${i % 40}`, projet_titre: `Projet ${i % 40}`, etat: i === 0 ? "encours" : etats[i % 5],
      envoye: 0, message: i % 5 === 2 ? "Le dépôt a été refusé." : null,
      depuis: Math.floor(Date.now() / 1000) - i * 7,
    }));
    // Looked up at each paint: a list written anew by the panel is a new element.
    const liste = () => document.getElementById("liste");
    // The bare form: the same rows' markup, built with no escaping, sorting or wording.
    const nu = (f) => f.map((t) => `<div class="ligne" data-cle="${t.nom}"><div class="nom">${t.nom}` +
      `<div class="sous">${t.projet_titre} · ${t.taille} o</div></div><span class="pastille">${t.etat}</span></div>`).join("");
    // A list written anew gets its first rows in the paint and the rest by slices, each a task
    // of its own: every slice is timed too.
    const tranches = [];
    const tache = window.tacheDeRangees;
    window.tacheDeRangees = (...args) => {
      const t = performance.now();
      tache(...args);
      void document.body.offsetHeight;
      tranches.push(performance.now() - t);
    };
    // The browser's own count of long tasks, whatever ran them.
    const longues = [];
    const observateur = new PerformanceObserver((l) => longues.push(...l.getEntries().map((e) => e.duration)));
    observateur.observe({ type: "longtask" });
    const durees = [];
    for (let k = 0; k < peints; k++) {
      file[0] = { ...file[0], envoye: Math.floor(((k + 1) / (peints + 1)) * file[0].taille) };
      const copie = file.slice();
      const t0 = performance.now();
      if (mode === "panneau") window.__VELK_ESSAI__.emettre("file-changee", copie);
      else liste().innerHTML = nu(copie);
      void document.body.offsetHeight;
      // New rows' observer runs as a microtask of this paint.
      await Promise.resolve();
      durees.push(performance.now() - t0);
      // A frame between paints, as progress events come apart.
      await new Promise((fini) => setTimeout(fini, 0));
    }
    // The last paint's slices are part of it.
    while (tacheDemandee) await new Promise((fini) => setTimeout(fini, 0));
    window.tacheDeRangees = tache;
    await new Promise((fini) => setTimeout(fini, 0));
    observateur.disconnect();
    return { durees, tranches, longues };
  }, [mode, ENTREES, PEINTS]);

  const mediane = (d) => [...d].sort((a, b) => a - b)[Math.floor(d.length / 2)];
  const moyenne = (d) => d.reduce((s, x) => s + x, 0) / d.length;

  const mesureNu = await mesurer("nu");
  const nu = mesureNu.durees;
  const tasAvant = await tas();
  const mesurePanneau = await mesurer("panneau");
  const panneau = mesurePanneau.durees;
  const tasMilieu = await tas();
  const mesureEncore = await mesurer("panneau");
  const encore = mesureEncore.durees;
  const tasApres = await tas();
  const tranches = [...mesurePanneau.tranches, ...mesureEncore.tranches];
  const longues = [...mesurePanneau.longues, ...mesureEncore.longues];
  const lignes = await essai.page.evaluate(() => document.querySelectorAll("#liste > .ligne").length);

  const f = (x) => x.toFixed(2).replace(".", ",");
  const premiers = moyenne(panneau.slice(0, 50));
  const derniers = moyenne(encore.slice(-50));
  console.log(`${ENTREES} entrées, ${PEINTS} peints de chaque sorte (${lignes} lignes montrées)`);
  console.log(`innerHTML nu : médiane ${f(mediane(nu))} ms, plus long ${f(Math.max(...nu))} ms`);
  console.log(`panneau      : médiane ${f(mediane(panneau))} ms, plus long ${f(Math.max(...panneau, ...encore))} ms`);
  console.log(`rapport panneau / nu : ${f(mediane(panneau) / mediane(nu))} (cible : au plus 2)`);
  console.log(`tranches de la liste écrite à neuf : ${tranches.length}, plus longue ` +
    `${f(Math.max(0, ...tranches))} ms`);
  const tous = [...panneau, ...encore, ...tranches].sort((a, b) => a - b);
  console.log(`plus longue tâche (peints et tranches) : ${f(tous.at(-1))} ms, 99e centile ` +
    `${f(tous[Math.floor(tous.length * 0.99)])} ms (limite des tâches longues : 50 ms : ` +
    `${tous.at(-1) < 50 ? "tenue" : "MANQUÉE"})`);
  console.log(`tâches longues vues par le navigateur : panneau ${longues.length} (plus longue ` +
    `${f(Math.max(0, ...longues))} ms), innerHTML nu ${mesureNu.longues.length}`);
  console.log(`50 premiers peints ${f(premiers)} ms, 50 derniers (après ${2 * PEINTS}) ${f(derniers)} ms`);
  console.log(`tas après ${PEINTS} peints ${(tasMilieu / 1048576).toFixed(1)} Mio, après ${2 * PEINTS} ` +
    `${(tasApres / 1048576).toFixed(1)} Mio (avant le panneau ${(tasAvant / 1048576).toFixed(1)} Mio)`);

  // --- The import plan. ---
  const LOTS = 3000;
  const PLANS = 30;
  await essai.page.evaluate(() => {
    projetsConnus = Array.from({ length: 40 }, (_, i) => ({ id: `p${i}`, titre: `Projet ${i}`, dossier: null, nom: `Projet ${i}` }));
  });
  const mesurerPlan = (mode) => essai.page.evaluate(async ([mode, nLots, plans]) => {
    const sorts = ["neuf", "neuf", "dejaenvoye", "doublon", "session"];
    const lots = Array.from({ length: nLots }, (_, i) => ({
      id: crypto.randomUUID(), dossier: `/home/ana/Musique/Bibliothèque/Artiste ${i % 200}/Album ${i}`,
      titre: `Album ${i}`, artiste: i % 3 === 0 ? `Artiste ${i % 200}` : null,
      projet: i % 4 === 3 ? null : `p${i % 40}`, projet_titre: i % 4 === 3 ? null : `Projet ${i % 40}`,
      a_creer: i % 8 === 3, retenu: i % 4 !== 3 || i % 8 === 3,
      fichiers: sorts.map((sort, k) => ({ sort, taille: 40000000 + k, nom: `piste ${k}.wav` })),
    }));
    const plan = { racine: "/home/ana/Musique/Bibliothèque", lots, exclusions: ["a.tmp", "b.asd"],
      deja_envoyes: nLots, doublons: nLots, sessions: nLots, sans_projet: nLots / 4 };
    const zone = () => document.getElementById("import-lots");
    // The bare form: the same rows, with no escaping, counting or choice of the selected target.
    const nu = (p) => p.lots.map((l) => `<div class="veille"><input type="checkbox" data-lot="${l.id}" checked>` +
      `<div class="nom">${l.titre} → ${l.projet_titre}<div class="sous">2 fichiers · 76,3 Mo</div></div>` +
      `<select class="cible" data-cible="${l.id}"><option value="">Choisir</option><option value="+">+ créer ce projet</option>` +
      `<option value="${l.projet}" selected>${l.projet_titre}</option></select></div>`).join("");
    // The panel paints a plan by slices, each a task of its own (its rows, or the old rows
    // taken out): every slice is timed, and a paint ends once no slice is left.
    const durees = [];
    const fin = () => zone().childElementCount === nLots && !tacheDemandee;
    const tache = window.tacheDeRangees;
    window.tacheDeRangees = (...args) => {
      const t = performance.now();
      tache(...args);
      void document.body.offsetHeight;
      durees.push(performance.now() - t);
    };
    const longues = [];
    const observateur = new PerformanceObserver((l) => longues.push(...l.getEntries().map((e) => e.duration)));
    observateur.observe({ type: "longtask" });
    const totaux = [];
    for (let k = 0; k < plans; k++) {
      const i = k % nLots;
      lots[i] = { ...lots[i], retenu: !lots[i].retenu };
      const copie = { ...plan, lots: lots.slice() };
      const t0 = performance.now();
      if (mode === "panneau") {
        // The paint's own task: the summary, the rows changed, or the first slice.
        window.__VELK_ESSAI__.emettre("plan-import", copie);
        void document.body.offsetHeight;
        durees.push(performance.now() - t0);
        while (!fin()) await new Promise((fini) => setTimeout(fini, 0));
      } else {
        zone().innerHTML = nu(copie);
        void document.body.offsetHeight;
        durees.push(performance.now() - t0);
      }
      totaux.push(performance.now() - t0);
      await new Promise((fini) => setTimeout(fini, 0));
    }
    window.tacheDeRangees = tache;
    await new Promise((fini) => setTimeout(fini, 0));
    observateur.disconnect();
    return { durees, totaux, longues };
  }, [mode, LOTS, PLANS]);
  const planNu = await mesurerPlan("nu");
  const planPanneau = await mesurerPlan("panneau");
  const lotsMontres = await essai.page.evaluate(() => document.querySelectorAll("#import-lots > .veille").length);
  const plusLong = Math.max(...planPanneau.durees);
  console.log(`plan d'import : ${LOTS} dossiers, ${PLANS} peints de chaque sorte (${lotsMontres} lignes montrées)`);
  console.log(`innerHTML nu : médiane ${f(mediane(planNu.totaux))} ms, en une tâche`);
  console.log(`panneau      : médiane ${f(mediane(planPanneau.totaux))} ms jusqu'à la dernière ligne, ` +
    `en tranches : médiane ${f(mediane(planPanneau.durees))} ms, plus longue ${f(plusLong)} ms`);
  console.log(`rapport panneau / nu (jusqu'à la dernière ligne) : ${f(mediane(planPanneau.totaux) / mediane(planNu.totaux))}`);
  console.log(`plus longue tâche du panneau / 50 ms : ${f(plusLong / 50)} (cible : sous 1) ; ` +
    `innerHTML nu : ${f(Math.max(...planNu.durees) / 50)}`);
  console.log(`tâches longues vues par le navigateur : panneau ${planPanneau.longues.length} (plus longue ` +
    `${f(Math.max(0, ...planPanneau.longues))} ms), innerHTML nu ${planNu.longues.length}`);
} finally {
  await essai.fermer();
  await navigateur.close();
}

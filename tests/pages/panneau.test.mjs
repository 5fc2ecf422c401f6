// The panel page's frame: its words for numbers, sizes, durations and errors, the message area,
// the network and session banner, the start sequence, the machine words, the shared project list
// and what it does with hostile texts.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { lancer } from "./soutien.mjs";
import {
  PAS_ENCORE, avecPanneau, calme, commandes, lignes, rapports, tache, texte, visible,
} from "./panneau-commun.mjs";

let navigateur;
before(async () => { navigateur = await lancer(); });
after(async () => { await navigateur?.close(); });

const PAS_DE_RESEAU = "Pas de réseau. Vérifie ta connexion, puis réessaie.";
const RATE = "Ça n'a pas marché.";
const CHEZ_NOUS = " Le souci vient de chez nous, on a été prévenus.";

test("les mots des nombres, des tailles et des durées, à leurs bornes", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const vu = await essai.page.evaluate(() => ({
      duree: [0, 1, 2, 89, 90, 149, 150, 5399, 5400, 7200, -3].map(duree),
      poids: [0, 1023, 1024, 1536, 1048575, 1048576, 1572864, 1073741823, 1073741824, 5368709120].map(poids),
      temps: [4000, 5000, 5001, 31000, 59000, 59500, 60000, 61000, 3600000, 3600001, 0, -5, NaN, Infinity]
        .map(tempsRestant),
      nb: [nb(0, "fichier", "fichiers"), nb(1, "fichier", "fichiers"), nb(2, "fichier", "fichiers")],
      html: [html(`a & b < c > d "e" 'f'`), html(null), html(undefined), html(0), html(false)],
      dossier: ["C:\\Users\\ana\\Pistes\\", "/home/ana/Pistes/voix.wav", "Pistes", "/", "", "a//b\\\\"]
        .map(nomDeDossier),
    }));
    assert.deepEqual(vu, {
      duree: ["0 secondes", "1 seconde", "2 secondes", "89 secondes", "2 minutes", "2 minutes",
        "3 minutes", "90 minutes", "2 heures", "2 heures", "0 secondes"],
      poids: ["0 o", "1023 o", "1 ko", "2 ko", "1024 ko", "1,0 Mo", "1,5 Mo", "1024,0 Mo", "1,00 Go",
        "5,00 Go"],
      temps: ["encore 5 s", "encore 5 s", "encore 10 s", "encore 35 s", "encore 60 s", "encore 1 min",
        "encore 1 min", "encore 2 min", "encore 60 min", "", "", "", "", ""],
      nb: ["0 fichier", "1 fichier", "2 fichiers"],
      html: [`a &amp; b &lt; c > d &quot;e&quot; 'f'`, "", "", "0", "false"],
      dossier: ["Pistes", "voix.wav", "Pistes", "/", "", "b"],
    });
  });
});

test("l'avancement : pourcentage arrondi vers le bas, temps restant mesuré depuis le premier relevé", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    // [key, done, total, ms to let pass before the reading, text]
    const cas = [
      ["a", 0, 100, 0, "0 %"],
      ["a", 50, 100, 10000, "50 % · encore 10 s"],
      ["a", 100, 100, 0, "100 %"],
      ["b", 999, 1000, 0, "99 %"],
      ["c", 29, 100, 0, "29 %"],
      ["d", 0, 100, 0, "0 %"],
      ["d", 5, 100, 10000, "5 %"],
      ["d", 6, 100, 0, "6 % · encore 3 min"],
      ["e", 30, 100, 0, "30 %"],
      ["e", 30, 100, 60000, "30 %"],
      // Begun again lower: the measure starts over from there.
      ["f", 50, 100, 0, "50 %"],
      ["f", 20, 100, 10000, "20 %"],
      ["f", 40, 100, 10000, "40 % · encore 30 s"],
      // Back to 0 after some progress, where it first started: measured afresh too.
      ["j", 0, 100, 0, "0 %"],
      ["j", 50, 100, 10000, "50 % · encore 10 s"],
      ["j", 0, 100, 10000, "0 %"],
      ["j", 25, 100, 5000, "25 % · encore 15 s"],
      ["g", 7, 0, 0, "0 %"],
      ["h", 12, 10, 0, "100 %"],
      // Above an hour left: no time given.
      ["i", 0, 1000, 0, "0 %"],
      ["i", 10, 1000, 60000, "1 %"],
    ];
    for (const [cle, fait, total, ms, attendu] of cas) {
      if (ms > 0) await essai.page.clock.runFor(ms);
      const vu = await essai.page.evaluate(([c, f, t]) => avancement(c, f, t).texte, [cle, fait, total]);
      assert.equal(vu, attendu, `${cle} ${fait}/${total}`);
    }
  });
});

test("clair trie les erreurs : réseau, phrase simple, code du service, jargon, anglais", async () => {
  // [error, shown text, on the service's side]
  const cas = [
    ["TypeError: Failed to fetch", PAS_DE_RESEAU, false],
    ["NetworkError when attempting to fetch resource.", PAS_DE_RESEAU, false],
    ["The network connection was lost.", PAS_DE_RESEAU, false],
    ["Le projet « Été » n'est plus sur VELK.", "Le projet « Été » n'est plus sur VELK.", false],
    ["Le dépôt a échoué (503).", "Le dépôt a échoué.", true],
    ["Le dépôt a échoué (502)", "Le dépôt a échoué.", true],
    ["Le dépôt a été refusé (403)", "Le dépôt a été refusé", false],
    ["Le fichier « voix_lead.wav » manque.", "Le fichier « voix_lead.wav » manque.", false],
    ["Le fichier voix_lead.wav manque.", RATE, true],
    ["voix_lead", RATE, true],
    ["session", RATE, true],
    ["La valeur est null.", RATE, true],
    ["relation \"projets\" does not exist", RATE, true],
    ["Please sign in again.", RATE, true],
    ["Command veilles not found", RATE, true],
    ["PGRST116 : aucune ligne", RATE, true],
    ["Dépassement du délai (timeout)", RATE, true],
    ["La clé {x} manque", RATE, true],
    // Whole words only: French words that hold an English one stay plain.
    ["Un thé, puis la nullité du contrat.", "Un thé, puis la nullité du contrat.", false],
    [{ message: "Ce dossier n'existe plus." }, "Ce dossier n'existe plus.", false],
    ["  Ce dossier n'existe plus.  ", "Ce dossier n'existe plus.", false],
    ["", RATE, true],
    [null, RATE, true],
  ];
  await avecPanneau(navigateur, {}, async (essai) => {
    const vus = await essai.page.evaluate((c) => c.map(([e]) => clair(e)), cas);
    cas.forEach(([entree, attendu, serveur], i) => {
      assert.deepEqual([vus[i].texte, vus[i].serveur], [attendu, serveur], JSON.stringify(entree));
    });
    assert.equal(vus[4].brut, "Le dépôt a échoué (503).");
  });
});

test("direErreur : ce qui vient du service est signalé et dit, le reste dit tel quel", async () => {
  const cas = [
    // [error, with retry, shown, reported]
    ["Le dépôt a échoué (503).", false, `Le dépôt a échoué.${CHEZ_NOUS} Réessaie dans un instant.`, ["Le dépôt a échoué (503)."]],
    ["Le dépôt a échoué (503).", true, `Le dépôt a échoué.${CHEZ_NOUS}Réessayer`, ["Le dépôt a échoué (503)."]],
    ["voix_lead", false, `${RATE}${CHEZ_NOUS} Réessaie dans un instant.`, ["voix_lead"]],
    ["", false, `${RATE}${CHEZ_NOUS} Réessaie dans un instant.`, ["erreur sans texte"]],
    ["Failed to fetch", false, PAS_DE_RESEAU, []],
    ["Ce dossier n'existe plus.", false, "Ce dossier n'existe plus.", []],
  ];
  for (const [erreur, reessai, montre, signale] of cas) {
    await avecPanneau(navigateur, {}, async (essai) => {
      const avant = (await rapports(essai)).length;
      await essai.page.evaluate(([e, r]) => direErreur(e, r ? () => {} : undefined), [erreur, reessai]);
      const vu = await essai.page.evaluate(() => {
        const m = document.getElementById("message");
        return { texte: m.textContent, classe: m.className, role: m.getAttribute("role") };
      });
      assert.deepEqual(vu, { texte: montre, classe: "bandeau grave", role: "alert" }, erreur);
      assert.deepEqual((await rapports(essai)).slice(avant), signale, erreur);
    });
  }
});

test("les messages : 12 s chacun, un second a ses 12 s, un fondu interrompu, celui qui propose de réessayer reste", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const etat = () => essai.page.evaluate(() => {
      const m = document.getElementById("message");
      return m.hidden ? null : `${m.className}|${m.getAttribute("role")}|${m.textContent}`;
    });
    await essai.page.evaluate(() => dire("Premier."));
    assert.equal(await etat(), "bandeau|status|Premier.");
    await essai.page.clock.runFor(6000);
    await essai.page.evaluate(() => confirmer("Second."));
    assert.equal(await etat(), "bandeau ok|status|Second.");
    // The first message's 12 s are over; the second has its own.
    await essai.page.clock.runFor(6500);
    assert.equal(await etat(), "bandeau ok|status|Second.");
    await essai.page.clock.runFor(5500);
    assert.ok(await essai.page.evaluate(() => document.getElementById("message").classList.contains("sort")));
    await essai.page.clock.runFor(180);
    assert.equal(await etat(), null);

    // A message shown while the last one fades stays, whole.
    await essai.page.evaluate(() => dire("Trois.", true));
    await essai.page.clock.runFor(12090);
    await essai.page.evaluate(() => dire("Quatre."));
    await essai.page.clock.runFor(1000);
    assert.equal(await etat(), "bandeau|status|Quatre.");
    assert.equal(await essai.page.evaluate(() => document.getElementById("message").classList.contains("sort")), false);

    // With a retry: it stays until its button is used, which hides it, then runs the action.
    await essai.page.evaluate(() => { window.relances = 0; dire("Raté.", "grave", () => { window.relances += 1; }); });
    await essai.page.clock.runFor(60000);
    assert.equal(await etat(), "bandeau grave|alert|Raté.Réessayer");
    await essai.page.click("#message button");
    assert.equal(await etat(), null);
    assert.equal(await essai.page.evaluate(() => window.relances), 1);

    // The empty text hides; the floating area is measured again each time.
    await essai.page.evaluate(() => dire("Cinq."));
    const mesure = () => essai.page.evaluate(() => ({
      pied: document.documentElement.style.getPropertyValue("--pied"),
      hauteur: `${document.querySelector("footer").offsetHeight}px`,
      marge: document.getElementById("contenu").style.paddingBottom,
      attendue: `${12 + document.getElementById("toasts").offsetHeight}px`,
    }));
    let m = await mesure();
    assert.equal(m.pied, m.hauteur);
    assert.equal(m.marge, m.attendue);
    assert.notEqual(m.marge, "12px");
    await essai.page.evaluate(() => dire(""));
    assert.equal(await etat(), null);
    m = await mesure();
    assert.equal(m.marge, "12px");
  });
});

test("le bandeau du réseau et de la session, dans l'ordre de ses cas", async () => {
  const enLigne = { en_ligne: true, coupe_depuis: null };
  const connecte = { connecte: true, jeton_valide: true, courriel: "a@b.c" };
  const absent = { connecte: false, jeton_valide: false };
  const expire = { connecte: true, jeton_valide: false, courriel: "a@b.c" };
  const [attente, encours, fait, repere] = ["attente", "encours", "fait", "repere"]
    .map((etat) => tache({ etat }));
  // [network, session, queue, banner (kind|text) or null]
  const cas = [
    [{ en_ligne: false, coupe_depuis: 0 }, connecte, [],
      "attention|Pas de réseau depuis 0 secondes. VELK repartira tout seul au retour."],
    [{ en_ligne: false, coupe_depuis: null }, connecte, [],
      "attention|Pas de réseau. VELK repartira tout seul au retour."],
    [{ en_ligne: false, coupe_depuis: 150 }, expire, [encours],
      "attention|Pas de réseau depuis 3 minutes. 1 piste attend, rien n'est perdu. VELK repartira tout seul au retour."],
    [{ en_ligne: false, coupe_depuis: 7200 }, absent, [attente, encours, fait, repere],
      "attention|Pas de réseau depuis 2 heures. 2 pistes attendent, rien n'est perdu. VELK repartira tout seul au retour."],
    [enLigne, expire, [],
      "grave|Ta session a expiré. Ouvre la fenêtre VELK pour te reconnecter ; ce qui attend repartira ensuite."],
    [enLigne, absent, [attente], "grave|Connecte-toi dans la fenêtre VELK : 1 piste attend."],
    [enLigne, absent, [attente, encours], "grave|Connecte-toi dans la fenêtre VELK : 2 pistes attendent."],
    [enLigne, absent, [fait, repere, tache({ etat: "aiguillage" })], null],
    [enLigne, connecte, [attente, encours], null],
  ];
  await avecPanneau(navigateur, {}, async (essai) => {
    for (const [r, s, file, attendu] of cas) {
      const vu = await essai.page.evaluate(([r, s, file]) => {
        reseau = lireReseau(r);
        direQui(s);
        peindre(file);
        const b = document.getElementById("bandeau");
        return b.hidden ? null : `${b.className.replace("bandeau ", "")}|${b.textContent}`;
      }, [r, s, file]);
      assert.equal(vu, attendu, JSON.stringify([r, s, file.map((t) => t.etat)]));
    }
  });
});

test("qui est connecté, et le réseau suivi par son événement et par la relève de 30 s", async () => {
  await avecPanneau(navigateur, {
    reponses: { file: { valeur: [tache({ etat: "attente", depuis: Date.parse("2026-01-15T09:59:00+01:00") / 1000 })] } },
  }, async (essai) => {
    assert.equal(await texte(essai, "qui"), "demo@velk.local");
    assert.match((await lignes(essai))[0].sous, /attend depuis 60 secondes$/);
    for (const [s, attendu] of [
      [{ connecte: false, jeton_valide: false, courriel: null }, "non connecté"],
      [{ connecte: true, jeton_valide: true }, "connecté"],
      [{ connecte: true, jeton_valide: false, courriel: "a@b.c" }, "session expirée"],
      [{ connecte: true, jeton_valide: true, courriel: "ana@velk.local" }, "ana@velk.local"],
    ]) {
      await essai.emettre("session-changee", s);
      assert.equal(await texte(essai, "qui"), attendu);
    }
    assert.equal(await texte(essai, "bandeau"), null);
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 12 });
    assert.equal(await texte(essai, "bandeau"),
      "Pas de réseau depuis 12 secondes. 1 piste attend, rien n'est perdu. VELK repartira tout seul au retour.");
    await essai.emettre("reseau", { en_ligne: true, coupe_depuis: null });
    assert.equal(await texte(essai, "bandeau"), null);

    // The poll asks again every 30 s and repaints: the waiting time moves on with it.
    await essai.repondre("etat_reseau", { valeur: { en_ligne: false, coupe_depuis: 95 } });
    const avant = (await commandes(essai)).filter((n) => n === "etat_reseau").length;
    await essai.page.clock.runFor(29000);
    assert.equal((await commandes(essai)).filter((n) => n === "etat_reseau").length, avant);
    assert.equal(await texte(essai, "bandeau"), null);
    await essai.page.clock.runFor(1000);
    await calme(essai);
    assert.equal(await texte(essai, "bandeau"),
      "Pas de réseau depuis 2 minutes. 1 piste attend, rien n'est perdu. VELK repartira tout seul au retour.");
    assert.match((await lignes(essai))[0].sous, /attend depuis 2 minutes$/);
    // A refused poll changes nothing and goes to the journal.
    await essai.repondre("etat_reseau", { erreur: "Le programme s'arrête." });
    await essai.page.clock.runFor(30000);
    await calme(essai);
    assert.match(await texte(essai, "bandeau"), /^Pas de réseau depuis 2 minutes\./);
    assert.equal((await rapports(essai)).at(-1), "etat_reseau : Le programme s'arrête.");
  });
});

const SEQUENCE = ["etat_reseau", "etat_session", "file", "veilles", "nouvelles", "import_plan",
  "maj_disponible", "accueil", "version", "miroir_etat", "place_etat", "stockage_etat",
  "canari_phrase", "liste_projets", "activites"];

test("la séquence de départ : dans l'ordre, chaque pas attend le précédent, les écoutes d'abord", async () => {
  await avecPanneau(navigateur, {
    attendreDepart: false,
    reponses: { ...PAS_ENCORE, etat_session: "attente" },
  }, async (essai) => {
    await essai.page.waitForFunction(() => window.__VELK_ESSAI__.enAttente().length === 1);
    assert.deepEqual(await commandes(essai), ["etat_reseau", "etat_session"]);
    assert.deepEqual(await essai.page.evaluate(() => window.__VELK_ESSAI__.ecoutes()), {
      reseau: 1, "session-changee": 1, "file-changee": 1, "import-repere": 1, "maj-prete": 1,
      nouvelles: 1, "proposer-demarrage": 1, descente: 1, montee: 1, miroir: 1, canari: 1,
      "plan-import": 1, "veilles-changees": 1,
    });
    await essai.regler(0, { valeur: { connecte: false, jeton_valide: false } });
    await essai.page.evaluate(() => demarrage);
    assert.deepEqual(await commandes(essai), SEQUENCE);
    assert.equal(await texte(essai, "version"), "VELK 1.6.12");
    assert.equal(await texte(essai, "qui"), "non connecté");
    // The commands the program does not answer yet: each once in the journal; the storage read
    // is not reported.
    assert.deepEqual(await rapports(essai), ["veilles", "nouvelles", "import_plan", "canari_phrase"]
      .map((n) => `${n} : Command ${n} not found`));
    // The activities loaded last: none here, so the tree says so.
    await calme(essai);
    assert.equal(await essai.page.textContent("#arbre"), "Aucune activité pour l'instant. Crée ou rejoins un studio ou une activité artiste sur le site.");
  });
});

test("un pas refusé est signalé une fois et les suivants se font", async () => {
  for (const refuse of ["etat_reseau", "etat_session", "file", "veilles", "nouvelles", "maj_disponible", "accueil", "place_etat", "canari_phrase"]) {
    await avecPanneau(navigateur, {
      reponses: { [refuse]: { erreur: "Pas pu se faire." } },
    }, async (essai) => {
      assert.deepEqual(await commandes(essai), SEQUENCE, refuse);
      assert.deepEqual(await rapports(essai), [`${refuse} : Pas pu se faire.`], refuse);
      assert.equal(await texte(essai, "version"), "VELK 1.6.12", refuse);
    });
  }
  // The last waited step refused: the project list still loads.
  await avecPanneau(navigateur, {
    reponses: { version: { erreur: "Pas pu se faire." }, liste_projets: { valeur: [{ id: "p1", titre: "Album", dossier: null }] } },
  }, async (essai) => {
    assert.equal(await texte(essai, "version"), "");
    await calme(essai);
    assert.deepEqual(await essai.page.evaluate(() => [...document.querySelectorAll("#projets option")].map((o) => o.textContent)),
      ["Choisis un projet…", "Album"]);
  });
  // The activities, started without waiting, keep a plain refusal for their own section.
  for (const [erreur, signale] of [["Connecte-toi dans la fenêtre VELK pour voir tes dossiers.", []],
    ["Command activites not found", ["activites : Command activites not found"]]]) {
    await avecPanneau(navigateur, { reponses: { activites: { erreur } } }, async (essai) => {
      await calme(essai);
      assert.deepEqual((await rapports(essai)).filter((r) => r.startsWith("activites")), signale, erreur);
    });
  }
});

test("un événement avant ou après la réponse de départ : le dernier peint reste", async () => {
  const programme = [tache({ nom: "programme.wav" })];
  const evenement = [tache({ nom: "evenement.wav" })];
  for (const evenementDAbord of [true, false]) {
    await avecPanneau(navigateur, { attendreDepart: false, reponses: { file: "attente" } }, async (essai) => {
      await essai.page.waitForFunction(() => window.__VELK_ESSAI__.enAttente().length === 1);
      if (evenementDAbord) {
        await essai.emettre("file-changee", evenement);
        await essai.regler(0, { valeur: programme });
      } else {
        await essai.regler(0, { valeur: programme });
        await calme(essai);
        await essai.emettre("file-changee", evenement);
      }
      await essai.page.evaluate(() => demarrage);
      const noms = (await lignes(essai)).map((l) => l.nom);
      assert.deepEqual(noms, [evenementDAbord ? "programme.wav" : "evenement.wav"]);
    });
  }
});

test("les mots de la machine : Linux d'après la plateforme, puis Windows d'après l'agent, sinon Mac", async () => {
  const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36";
  const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15";
  const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15 VELKDesktop/1.6.12";
  const cas = [
    [{ plateforme: "Win32", agent: WINDOWS }, ["VELK, ce PC", "Ce PC", "ce PC", "l'Explorateur"]],
    [{ plateforme: "MacIntel", agent: MAC }, ["VELK, ce Mac", "Ce Mac", "ce Mac", "le Finder"]],
    [{ plateforme: "Linux x86_64", agent: LINUX }, ["VELK, ce PC", "Ce PC", "ce PC", "le gestionnaire de fichiers"]],
    // A user agent made to look like another system's does not move Linux.
    [{ plateforme: "Linux x86_64", agent: WINDOWS }, ["VELK, ce PC", "Ce PC", "ce PC", "le gestionnaire de fichiers"]],
    [{ plateforme: "Linux aarch64", agent: MAC }, ["VELK, ce PC", "Ce PC", "ce PC", "le gestionnaire de fichiers"]],
    [{}, ["VELK, ce PC", "Ce PC", "ce PC", "le gestionnaire de fichiers"]],
  ];
  for (const [options, attendu] of cas) {
    await avecPanneau(navigateur, options, async (essai) => {
      const vu = await essai.page.evaluate(() =>
        [document.title, document.getElementById("poste").textContent, CE_POSTE, FINDER]);
      assert.deepEqual(vu, attendu, JSON.stringify(options));
    });
  }
});

test("la liste partagée des projets : noms distingués, rien de choisi d'avance, vide, refus, rechargements", async () => {
  const PROJETS = [
    { id: "p1", titre: "T", dossier: "A" }, { id: "p2", titre: "U", dossier: "A" },
    { id: "p3", titre: "T", dossier: "B" }, { id: "p4", titre: "T", dossier: null },
  ];
  const options = (essai) => essai.page.evaluate(() => {
    const s = document.getElementById("projets");
    return { valeur: s.value, options: [...s.options].map((o) => [o.value, o.textContent]) };
  });
  await avecPanneau(navigateur, { reponses: { liste_projets: { valeur: PROJETS } } }, async (essai) => {
    await calme(essai);
    assert.deepEqual(await options(essai), { valeur: "", options: [["", "Choisis un projet…"],
      ["p1", "T · A"], ["p2", "U"], ["p3", "T · B"], ["p4", "T"]] });
    assert.deepEqual(await essai.page.evaluate(() => [projetsCharges, projetsConnus.map((p) => p.nom)]),
      [true, ["T · A", "U", "T · B", "T"]]);
    // Loaded: asked again for nothing, even when the network comes back without a cut first.
    await essai.page.evaluate(() => chargerProjets());
    await essai.emettre("reseau", { en_ligne: true, coupe_depuis: null });
    assert.equal((await commandes(essai)).filter((n) => n === "liste_projets").length, 1);

    // A new session: loading again from the first option.
    await essai.repondre("liste_projets", "attente");
    await essai.emettre("session-changee", { connecte: true, jeton_valide: true, courriel: "b@c.d" });
    assert.deepEqual(await options(essai), { valeur: "", options: [["", "Chargement des projets…"]] });
    // Then the network cut and back: loaded again; the answers come in the other order, the
    // first asked is not painted over the last.
    await essai.emettre("reseau", { en_ligne: false, coupe_depuis: 0 });
    await essai.emettre("reseau", { en_ligne: true, coupe_depuis: null });
    const attentes = await essai.enAttente();
    assert.equal(attentes.length, 2);
    await essai.regler(attentes[1].i, { valeur: [{ id: "p9", titre: "Neuf", dossier: null }] });
    await essai.regler(attentes[0].i, { valeur: PROJETS });
    await calme(essai);
    assert.deepEqual((await options(essai)).options, [["", "Choisis un projet…"], ["p9", "Neuf"]]);
  });

  for (const [reponse, option, signale] of [
    [{ valeur: [] }, "Aucun projet trouvé", []],
    [{ valeur: null }, "Aucun projet trouvé", []],
    [{ erreur: "Connecte-toi dans la fenêtre VELK pour voir tes dossiers." },
      "Connecte-toi dans la fenêtre VELK pour voir tes dossiers.", []],
    [{ erreur: "liste_projets refusé (500) : {\"code\":\"XX\"}" }, RATE,
      ["liste_projets : liste_projets refusé (500) : {\"code\":\"XX\"}"]],
  ]) {
    await avecPanneau(navigateur, { reponses: { liste_projets: reponse } }, async (essai) => {
      await calme(essai);
      assert.deepEqual(await options(essai), { valeur: "", options: [["", option]] }, option);
      assert.equal(await essai.page.evaluate(() => projetsCharges), false);
      assert.deepEqual((await rapports(essai)).filter((r) => r.startsWith("liste_projets")), signale);
      // Not loaded: the next occasion asks again.
      await essai.page.evaluate(() => chargerProjets());
      assert.equal((await commandes(essai)).filter((n) => n === "liste_projets").length, 2);
    });
  }
});

test("occupe, montrerAvancement et squelette", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const bouton = () => essai.page.evaluate(() => {
      const b = document.getElementById("essai-notif");
      const c = getComputedStyle(b);
      return [b.textContent, b.disabled, b.getAttribute("aria-busy"), c.opacity, c.cursor];
    });
    const avant = await bouton();
    await essai.page.evaluate(() => { window.rendre = occupe(document.getElementById("essai-notif"), "Envoi…"); });
    assert.deepEqual(await bouton(), ["Envoi…", true, "true", "0.8", "progress"]);
    await essai.page.evaluate(() => window.rendre());
    assert.deepEqual(await bouton(), avant);

    const lignesAvance = () => essai.page.evaluate(() =>
      [...document.querySelectorAll("#avancement > .avance")].map((l) =>
        [l.querySelector(".haut").textContent, l.querySelector("[role=progressbar]").getAttribute("aria-valuenow")]));
    await essai.page.evaluate(() => {
      montrerAvancement("descente-p1", "Réception : 1 sur 4", 1, 4);
      montrerAvancement("miroir", "Envoi du dossier", 3, 10);
      montrerAvancement("descente-p1", "Réception : 2 sur 4", 2, 4);
    });
    assert.deepEqual(await lignesAvance(), [["Réception : 2 sur 450 %", "50"], ["Envoi du dossier30 %", "30"]]);
    await essai.page.evaluate(() => {
      montrerAvancement("descente-p1", "Réception : 4 sur 4", 4, 4);
      montrerAvancement("miroir", "Envoi du dossier", 0, 0);
    });
    assert.deepEqual(await lignesAvance(), []);
    assert.deepEqual(await essai.page.evaluate(() => [debuts.has("descente-p1"), debuts.has("miroir")]), [false, false]);
    assert.equal(await essai.page.evaluate(() => {
      const d = document.createElement("div");
      d.innerHTML = squelette(3);
      return d.querySelectorAll(".ligne-squelette > .barre + .barre").length;
    }), 3);
  });
});

test("les erreurs de la page vont au journal, sans boucle quand le journal lui-même refuse", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    await essai.page.evaluate(() => {
      // A task of its own, which the stopped clock does not hold.
      const canal = new MessageChannel();
      canal.port1.onmessage = () => { throw new Error("boum"); };
      canal.port2.postMessage(null);
      Promise.reject("raté sans suite");
      Promise.reject(new Error("avec sa pile"));
    });
    await calme(essai);
    const vus = await rapports(essai);
    assert.match(vus.find((r) => r.includes("boum")), /^Uncaught Error: boum \(.*:\d+\)$/);
    assert.ok(vus.includes("raté sans suite"));
    assert.match(vus.find((r) => r.includes("avec sa pile")), /^Error: avec sa pile\n\s+at /);

    await essai.repondre("erreur_panneau", { erreur: "journal plein" });
    const n = (await essai.appels()).length;
    await essai.page.evaluate(() => signalerErreur("encore"));
    await calme(essai);
    assert.equal((await essai.appels()).length, n + 1);
  });
});

test("les textes hostiles restent du texte : aucun élément ni attribut n'apparaît", async () => {
  const H = `"><img src=x onerror="window.piege=1" class="piege">' onmouseover='window.piege=2' <b class="piege">&amp;`;
  await avecPanneau(navigateur, {
    reponses: {
      etat_session: { valeur: { connecte: true, jeton_valide: true, courriel: H } },
      file: { valeur: [
        tache({ id: H, nom: H, projet_titre: H, etat: "fait" }),
        tache({ id: `${H}2`, nom: H, projet_titre: H, etat: "echec", message: H }),
        tache({ nom: `${H}3`, projet_titre: H, etat: "encours", envoye: 5, taille: 10 }),
        tache({ nom: H, projet_titre: H, etat: "repere" }),
      ] },
      nouvelles: { valeur: [{ id: "n1", type: "x", titre: H, corps: H, lien: H, quand: "2026-01-15" }] },
      maj_disponible: { valeur: H },
      accueil: { valeur: H },
      version: { valeur: H },
      liste_projets: { valeur: [{ id: H, titre: H, dossier: H }, { id: "b", titre: H, dossier: "B" }] },
      activites: { valeur: [{ org: H, nom: H, genre: H, genre_lisible: H, role: H, dossier: H }] },
      reglages_import: { valeur: { [H]: false } },
      activite_arbre: { valeur: { borne: false, projets: [
        { id: H, slug: H, titre: H, artiste: H, chemin: H, present: true, garde: true, pistes_site: 1,
          comptes: { [H]: 2, a_envoyer: 1 },
          fichiers: [{ nom: H, sous_dossier: H, chemin: H, etat: H, etat_lisible: H }] },
        { id: null, slug: null, titre: H, artiste: null, chemin: H, present: true, comptes: {}, fichiers: [] },
        { id: `${H}3`, slug: H, titre: H, artiste: H, chemin: null, present: false, pistes_site: 2, comptes: { a_recevoir: 2 },
          fichiers: [{ nom: H, sous_dossier: null, chemin: null, etat: "a_recevoir", etat_lisible: H }] },
      ] } },
      miroir_etat: { valeur: { phrase: H } },
      place_etat: { valeur: { phrase: H } },
      canari_phrase: { valeur: H },
      veilles: { valeur: [{ id: H, dossier: `/x/${H}`, projet: H, projet_titre: H, pour_import: true }] },
      import_plan: { valeur: { racine: H, exclusions: [H], deja_envoyes: 1, doublons: 0, sessions: 0, sans_projet: 0, lots: [
        { id: H, dossier: H, titre: H, artiste: H, projet: H, projet_titre: H, a_creer: false, retenu: true,
          fichiers: [{ sort: "neuf", taille: 1, nom: H, chemin: H }] },
        { id: `${H}2`, dossier: H, titre: H, artiste: null, projet: null, projet_titre: null, a_creer: false, retenu: false, fichiers: [] },
      ] } },
    },
  }, async (essai) => {
    await calme(essai);
    await essai.emettre("import-repere", { nom: H, projet_titre: H });
    await essai.page.evaluate((h) => {
      proposerSurveillance(retenusDuPlan());
      peindreVersions({ chemin: h, nom: h, versions: [{ no: h, quand: h, taille: 1, courante: false }] });
    }, H);
    await essai.page.evaluate((h) => {
      montrerAvancement(h, h, 1, 3);
      dire(h, "grave", () => {});
    }, H);
    const vu = await essai.page.evaluate(() => ({
      piege: window.piege ?? null,
      elements: document.querySelectorAll(".piege, img[src=x], b.piege").length,
      attributs: [...document.querySelectorAll("*")].flatMap((e) => [...e.attributes].map((a) => a.name))
        .filter((n) => n.startsWith("on")),
      textes: [document.querySelector("#liste .nom").firstChild.textContent,
        document.querySelector("#liste .sous").textContent,
        document.querySelector("#nouvelles .nom").firstChild.textContent,
        document.querySelector("#nouvelles button").dataset.lien,
        document.querySelector("#liste [data-retirer]").dataset.retirer,
        document.getElementById("qui").textContent,
        document.querySelector("#projets option:nth-child(2)").value],
      activites: [document.querySelector("#activites button").textContent,
        document.querySelector("#activites button").dataset.activite,
        document.querySelector("#activite-dossier span").textContent,
        document.querySelector("#activite-dossier span").title,
        ...[...document.querySelectorAll("#arbre details")].map((d) => d.dataset.projet),
        document.querySelector("#arbre summary .nom").textContent,
        document.querySelector("#arbre .fichier").textContent,
        document.querySelector("#arbre .fichier").title,
        document.querySelector("#arbre .fichier").dataset.page,
        document.querySelector("#arbre button[data-ouvrir]").title,
        document.querySelector("#arbre input[data-import]").dataset.import,
        document.querySelector("#arbre input[data-import]").checked,
        ...["miroir", "place", "canari"].map((id) => document.getElementById(id).textContent)],
      plan: [document.getElementById("import-resume").textContent,
        ...[...document.querySelectorAll("#import-lots > .veille")].flatMap((r) => [r.querySelector("[data-lot]").dataset.lot,
          r.querySelector(".nom").textContent, r.querySelector("[data-cible]").dataset.cible,
          r.querySelector("[data-cible]").selectedOptions[0].value]),
        document.getElementById("import-exclusions").textContent,
        document.querySelector("#surveillables [data-surveiller]").dataset.surveiller,
        document.querySelector("#surveillables .nom").textContent],
      veilles: [document.querySelector("#veilles .nom").textContent, document.querySelector("#veilles [data-cesser]").dataset.cesser],
      versions: [...document.querySelectorAll("#versions-liste > *")].map((e) => e.textContent),
      restaurer: document.querySelector("#versions-liste [data-restaurer]").dataset.restaurer,
    }));
    assert.deepEqual(vu, { piege: null, elements: 0, attributs: [], textes: [H, `${H} · 1,0 Mo`, H, H, H, H, H],
      activites: [`${H} · ${H} · suivie`, H, H, H, H, H, `${H}3`,
        `${H} · ${H}sur le disque · 1 fichier : 2 ${H}, 1 à envoyer`, `${H} · ${H}${H}`, H, H, H, H, false,
        H, H, `Contrôle de la nuit : ${H}`],
      plan: [`1 dossier lu dans ${H}1 fichier à envoyer (1 o) · 1 déjà envoyé`.replace("1 dossier lu", "2 dossiers lus"),
        H, `${H} → ${H}1 fichier · 1 o · artiste : ${H}`, H, H,
        `${H}2`, `${H} aucun projet ne correspond0 fichier`, `${H}2`, "",
        `Écarté : ${H}`, H, `${H}vers ${H}`],
      veilles: [`${H}veillé pour l'import · vers ${H}`, H],
      versions: [`${H} · 1 version sur VELK`, `Version ${H} · ${H} · 1 oReposer à côté`],
      restaurer: H });
    // The file row's page is the slug encoded.
    await essai.page.click("#arbre .fichier");
    assert.deepEqual((await essai.appels()).filter((a) => a.nom === "ouvrir_lien").at(-1).args,
      { lien: `/app/projects/${encodeURIComponent(H)}` });
    // Every image is one of the page's own.
    assert.deepEqual(await essai.page.evaluate(() => [...document.images].map((i) => i.getAttribute("src"))),
      ["marque/embleme-24.png", "marque/medaillon-72.png"]);
    assert.equal(await texte(essai, "version"), `VELK ${H}`);
    await essai.capture("panneau-hostile");
  });
});

// `html` leaves the apostrophe as it is: a value is only safe inside double quotes.
test("toute valeur mise dans un attribut l'est entre guillemets doubles", async () => {
  await avecPanneau(navigateur, {}, async (essai) => {
    const source = await essai.page.evaluate(() => fetch(location.href).then((r) => r.text()));
    const script = source.slice(source.lastIndexOf("<script>"));
    const sansGuillemets = [...script.matchAll(/[\w-]=(?:'[^'\n]*)?\$\{[^}]*\}/g)].map((m) => m[0]);
    assert.deepEqual(sansGuillemets, []);
    assert.ok(/data-lot="\$\{/.test(script) && /data-cesser="\$\{/.test(script));
  });
});

test("la page au repos : lien de la feuille après le style, en français, capture", async () => {
  await avecPanneau(navigateur, {
    echelle: 2, taille: { width: 520, height: 620 },
    reponses: { file: { valeur: [tache({ etat: "encours", envoye: 600000, taille: 1048576, nom: "Basse.wav" }),
      tache({ etat: "attente", nom: "Voix.wav", depuis: Date.parse("2026-01-15T09:57:00+01:00") / 1000 }),
      tache({ etat: "fait", nom: "Batterie.wav" })] } },
  }, async (essai) => {
    const vu = await essai.page.evaluate(() => ({
      langue: document.documentElement.lang,
      codage: document.characterSet,
      ordre: [...document.head.querySelectorAll("style, link[rel=stylesheet]")]
        .map((e) => e.tagName.toLowerCase() + (e.getAttribute("href") ?? "")),
      images: [...document.images].map((i) => i.currentSrc.replace(location.origin, "")),
    }));
    assert.deepEqual(vu.ordre, ["style", "linkjetons.css"]);
    assert.equal(vu.langue, "fr");
    assert.equal(vu.codage, "UTF-8");
    await essai.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    assert.equal((await essai.page.evaluate(() => document.getElementById("embleme").currentSrc)).endsWith("/marque/embleme-48.png"), true);
    assert.ok(await visible(essai, "nettoyer"));
    await essai.capture("panneau");
  });
});

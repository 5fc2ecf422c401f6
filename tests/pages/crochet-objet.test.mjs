// The site's bridge object that the main window's hook script gives every page of the site: its
// start-up, the request each method sends, how replies become values or French refusals, and
// the bodies that reach the bridge as bytes. The site is https://site.test; the bridge a fake
// HTTPS server on the loopback.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { ORIGINE_SITE, texteCrochet } from "./soutien.mjs";
import { ORIGINE_AUTRE, avecCrochet } from "./pont-factice.mjs";

const ORIGINE = "Le pont VELK n'est offert qu'à site.test.";
const INJOIGNABLE = "Le bureau VELK n'est pas joignable sur cet ordinateur.";
const ILLISIBLE = "Le bureau VELK a répondu de façon illisible.";
const REFUSEE = "Le bureau VELK a refusé la demande.";

const PAGE = `<!doctype html><meta charset="utf-8"><title>Site</title><body><p>site</p>`;

const banc = avecCrochet(PAGE);
const page = (options) => banc.page(options);

// Every method but `ouvrir`, with arguments, as the site calls them.
const APPELS = [
  ["activites", []], ["etat", ["p"]], ["finder", ["p"]], ["envois", []], ["reglages", []],
  ["pause", []], ["reprise", []], ["reessayer", ["t"]], ["ecrireReglages", [{}]],
  ["choisirDossier", [{}]], ["importer", ["p", "t"]], ["envoyerDepot", ["d", "p", "t"]],
  ["ouvrirFichier", ["f"]], ["ouvrirProjet", ["p"]], ["logiciels", []],
  ["creerProjet", ["p", "t", "l"]], ["creerProjetAbleton", ["p", "t"]], ["miseAJour", []],
  ["installerMiseAJour", []], ["rendus", []], ["rendre", ["p"]], ["enAttente", []],
  ["reessayerEnAttente", ["p"]],
];

// In the page: each call's outcome, a rejection described as what it is.
async function issues(essai, appels) {
  return essai.page.evaluate(async (appels) => {
    const decrire = (e) => ({
      genre: typeof e,
      erreurJs: e instanceof Error,
      texte: String(e),
      champs: e !== null && typeof e === "object" ? JSON.parse(JSON.stringify(e)) : null,
    });
    const r = [];
    for (const [nom, args] of appels) {
      try {
        r.push({ nom, ok: await window.__VELK_BUREAU__[nom](...args) });
      } catch (e) {
        r.push({ nom, ko: decrire(e) });
      }
    }
    return r;
  }, appels);
}

const rejetees = (liste, texte) => liste.map(([nom]) => ({
  nom, ko: { genre: "string", erreurJs: false, texte, champs: null },
}));

test("un document qui a déjà l'objet le garde, et garde les deux globales", async () => {
  const essai = await page();
  try {
    const vu = await essai.page.evaluate((texte) => {
      const relancer = () => {
        window.__VELK_PONT_PROTOCOLE__ = true;
        window.__VELK_PONT_ADRESSE__ = "velk-bureau://localhost/";
        (0, eval)(texte);
        return {
          objet: window.__VELK_BUREAU__,
          protocole: window.__VELK_PONT_PROTOCOLE__,
          adresse: window.__VELK_PONT_ADRESSE__,
        };
      };
      const premier = window.__VELK_BUREAU__;
      const encore = relancer();
      const resultat = { meme: encore.objet === premier, protocole: encore.protocole,
        adresse: encore.adresse };
      // One the page set itself counts too, when it is truthy.
      window.__VELK_BUREAU__ = { maison: 1 };
      resultat.maison = relancer().objet;
      window.__VELK_BUREAU__ = 0;
      const neuf = relancer();
      resultat.apresFaux = { version: neuf.objet.version, protocole: neuf.protocole,
        adresse: neuf.adresse };
      return resultat;
    }, texteCrochet());
    assert.deepEqual(vu, {
      meme: true, protocole: true, adresse: "velk-bureau://localhost/",
      maison: { maison: 1 },
      apresFaux: { version: 8, protocole: undefined, adresse: undefined },
    });
  } finally {
    await essai.fermer();
  }
});

test("l'objet est figé, à la version 8, et le document ne voit plus les deux globales", async () => {
  const essai = await page();
  try {
    const vu = await essai.page.evaluate(() => {
      const b = window.__VELK_BUREAU__;
      const changer = (nom, valeur) => {
        "use strict";
        try { b[nom] = valeur; return "changé"; } catch (e) { return e.name; }
      };
      const change = [changer("version", 9), changer("pause", null), changer("neuve", 1)];
      return {
        version: b.version, fige: Object.isFrozen(b), methodes: Object.keys(b).length - 1,
        pause: typeof b.pause, change,
        globales: ["__VELK_PONT_PROTOCOLE__", "__VELK_PONT_ADRESSE__"].map((n) => n in window),
      };
    });
    assert.deepEqual(vu, { version: 8, fige: true, methodes: 24, pause: "function",
      change: ["TypeError", "TypeError", "TypeError"], globales: [false, false] });
  } finally {
    await essai.fermer();
  }
});

test("sur une autre origine, ouvrir marche et tout le reste est refusé sans rien envoyer", async () => {
  const essai = await page({ origine: ORIGINE_AUTRE });
  try {
    assert.equal(await essai.page.evaluate(() => window.__VELK_BUREAU__.version), 8);
    assert.deepEqual(await issues(essai, APPELS), rejetees(APPELS, ORIGINE));
    assert.deepEqual(banc.pont.demandes(), []);
    assert.equal(await essai.page.evaluate(
      () => window.__VELK_BUREAU__.ouvrir("https://site.test/connexion")), true);
    await essai.page.waitForURL(`${ORIGINE_SITE}/connexion`);
  } finally {
    await essai.fermer();
  }
});

test("sans le drapeau du protocole, la version est 1 et seul ouvrir marche", async () => {
  for (const protocole of [null, "true", 1]) {
    const essai = await page({ crochet: { protocole } });
    try {
      assert.equal(await essai.page.evaluate(() => window.__VELK_BUREAU__.version), 1);
      assert.deepEqual(await issues(essai, APPELS), rejetees(APPELS, INJOIGNABLE),
        JSON.stringify(protocole));
      assert.deepEqual(banc.pont.demandes(), []);
      assert.equal(await essai.page.evaluate(
        () => window.__VELK_BUREAU__.ouvrir("https://site.test/suite")), true);
      await essai.page.waitForURL(`${ORIGINE_SITE}/suite`);
    } finally {
      await essai.fermer();
    }
  }
});

test("ouvrir ne suit qu'une adresse https", async () => {
  const essai = await page();
  try {
    const refusees = await essai.page.evaluate(() => {
      const avant = location.href;
      const cas = ["http://site.test/x", "javascript:alert(1)", "HTTPS://site.test/x",
        " https://site.test/x", "file:///etc/passwd", 42, undefined, null,
        { toString: () => "https://site.test/x" }];
      return { avant, apres: cas.map((c) => window.__VELK_BUREAU__.ouvrir(c)), ici: location.href };
    });
    assert.deepEqual(refusees.apres, Array(9).fill(false));
    assert.equal(refusees.ici, refusees.avant);
    assert.equal(await essai.page.evaluate(
      () => window.__VELK_BUREAU__.ouvrir("https://site.test/fournisseur")), true);
    await essai.page.waitForURL(`${ORIGINE_SITE}/fournisseur`);
  } finally {
    await essai.fermer();
  }
});

test("chaque méthode envoie sa demande, ses identifiants en un seul segment", async () => {
  const cas = [
    ["activites", [], "GET", "/activites"],
    ["etat", ["a/b?c#d"], "GET", "/etat/a%2Fb%3Fc%23d"],
    ["finder", ["p 1"], "GET", "/finder/p%201"],
    ["envois", [], "GET", "/envois"],
    ["reglages", [], "GET", "/reglages"],
    ["pause", [], "POST", "/envois/pause", {}],
    ["reprise", [], "POST", "/envois/reprise", {}],
    ["reessayer", ["t/1"], "POST", "/envois/reessayer/t%2F1", {}],
    ["ecrireReglages", [], "POST", "/reglages", {}],
    ["ecrireReglages", [{ demarrage_session: true }], "POST", "/reglages",
      { demarrage_session: true }],
    ["choisirDossier", [], "POST", "/choisir-dossier", {}],
    ["choisirDossier", [{ pour: "veille", projet: "p" }], "POST", "/choisir-dossier",
      { pour: "veille", projet: "p" }],
    ["importer", ["p"], "POST", "/importer/p", { titre: "" }],
    ["importer", ["p", "Album"], "POST", "/importer/p", { titre: "Album" }],
    ["envoyerDepot", ["d?1", 42], "POST", "/depots/d%3F1/envoyer", { projet: "42", titre: "" }],
    ["envoyerDepot", ["d", "p", "Prises"], "POST", "/depots/d/envoyer",
      { projet: "p", titre: "Prises" }],
    ["ouvrirFichier", ["f"], "POST", "/ouvrir/f", {}],
    ["ouvrirProjet", ["p"], "POST", "/ouvrir-projet/p", {}],
    ["ouvrirProjet", ["p", { logiciel: "" }], "POST", "/ouvrir-projet/p", {}],
    ["ouvrirProjet", ["p", { logiciel: "bitwig" }], "POST", "/ouvrir-projet/p",
      { logiciel: "bitwig" }],
    ["logiciels", [], "GET", "/logiciels"],
    ["creerProjet", ["p"], "POST", "/creer-projet/p", { titre: "", logiciel: "" }],
    ["creerProjet", ["p", "Nuit", "reaper", "Vide"], "POST", "/creer-projet/p",
      { titre: "Nuit", logiciel: "reaper", modele: "Vide" }],
    ["creerProjetAbleton", ["p"], "POST", "/creer-projet-ableton/p", { titre: "" }],
    ["miseAJour", [], "GET", "/maj"],
    ["installerMiseAJour", [], "POST", "/maj/installer", {}],
    ["rendus", [], "GET", "/rendus"],
    ["rendre", ["p"], "POST", "/rendus/p", { stems: false }],
    ["rendre", ["p", { stems: 1 }], "POST", "/rendus/p", { stems: true }],
    ["enAttente", [], "GET", "/en-attente"],
    ["reessayerEnAttente", ["p"], "POST", "/en-attente/p", {}],
  ];
  const essai = await page();
  try {
    banc.pont.repondre(() => ({ statut: 200, corps: { ok: 1 } }));
    const vus = await issues(essai, cas.map(([nom, args]) => [nom, args]));
    assert.deepEqual(vus, cas.map(([nom]) => ({ nom, ok: nom === "finder" ? true : { ok: 1 } })));
    assert.deepEqual(banc.pont.demandes().map((q) => ({
      methode: q.methode, chemin: q.chemin, type: q.type,
      corps: q.corps.length ? JSON.parse(q.corps) : undefined,
    })), cas.map(([, , methode, chemin, corps]) => ({
      methode, chemin, type: methode === "POST" ? "application/json" : null, corps,
    })));
    assert.ok(banc.pont.demandes().every((q) => q.origine === ORIGINE_SITE));
  } finally {
    await essai.fermer();
  }
});

test("les réponses deviennent des valeurs, ou des refus en phrases françaises", async () => {
  const texte = (t) => ({ genre: "string", erreurJs: false, texte: t, champs: null });
  const objet = (champs, t) => ({ genre: "object", erreurJs: false, texte: t, champs });
  // [method, the bridge's reply, what the site gets]
  const cas = [
    ["etat", { statut: 204 }, { ok: null }],
    ["finder", { statut: 204 }, { ok: true }],
    ["finder", { statut: 200, corps: null }, { ok: true }],
    ["etat", { statut: 200, corps: null }, { ok: null }],
    ["etat", { statut: 201, corps: [1, "a"] }, { ok: [1, "a"] }],
    ["etat", { statut: 200, corps: "<html>", brut: true }, { ko: texte(ILLISIBLE) }],
    ["etat", { statut: 500, corps: "panne", brut: true }, { ko: texte(ILLISIBLE) }],
    ["etat", { statut: 200, corps: "", brut: true }, { ko: texte(ILLISIBLE) }],
    ["etat", { statut: 409, corps: { erreur: "Ce dossier est déjà pris." } },
      { ko: texte("Ce dossier est déjà pris.") }],
    ["etat", { statut: 409, corps: { erreur: "x", code: "c" } }, { ko: texte("x") }],
    ["etat", { statut: 409, corps: {} }, { ko: texte(REFUSEE) }],
    ["etat", { statut: 404, corps: { erreur: "" } }, { ko: texte(REFUSEE) }],
    ["etat", { statut: 400, corps: ["erreur"] }, { ko: texte(REFUSEE) }],
    ["etat", { statut: 200, corps: { ok: 1 }, sansCors: true }, { ko: texte(INJOIGNABLE) }],
    ["etat", { couper: true }, { ko: texte(INJOIGNABLE) }],
    ["ouvrirProjet", { statut: 424, corps: { erreur: "Live manque ici.", code: "logiciel_absent",
      logiciel: "ableton", proposer: ["pistes", "exports"] } },
      { ko: objet({ erreur: "logiciel_absent", message: "Live manque ici.",
        proposer: ["pistes", "exports"] }, "Live manque ici.") }],
    ["logiciels", { statut: 409, corps: { erreur: "Autre logiciel." } },
      { ko: objet({ erreur: "echec", message: "Autre logiciel." }, "Autre logiciel.") }],
    ["creerProjet", { statut: 500, corps: { code: "sans_place", proposer: [] } },
      { ko: objet({ erreur: "sans_place", message: REFUSEE }, REFUSEE) }],
    ["creerProjet", { statut: 507, corps: { erreur: "Plein.", code: "", proposer: "" } },
      { ko: objet({ erreur: "echec", message: "Plein." }, "Plein.") }],
    ["logiciels", { statut: 200, corps: "pas du json", brut: true }, { ko: texte(ILLISIBLE) }],
    ["logiciels", { couper: true }, { ko: texte(INJOIGNABLE) }],
    ["rendus", { statut: 404, corps: { erreur: "Les rendus automatiques sont mis de côté." } },
      { ko: texte("Les rendus automatiques sont mis de côté.") }],
  ];
  const essai = await page();
  try {
    const vus = [];
    for (const [nom, reponse] of cas) {
      banc.pont.repondre(() => reponse);
      const [vu] = await issues(essai, [[nom, ["p"]]]);
      vus.push(vu);
    }
    assert.deepEqual(vus, cas.map(([nom, , attendu]) => ({ nom, ...attendu })));
    // Even arguments that cannot be written give a sentence, not an exception.
    const bizarres = await essai.page.evaluate(async () => {
      const b = window.__VELK_BUREAU__;
      const cyclique = {};
      cyclique.moi = cyclique;
      const r = [];
      const piege = { toString() { throw new Error("piège"); } };
      for (const f of [() => b.etat(piege), () => b.ecrireReglages(cyclique),
        () => b.ecrireReglages({ n: 1n })]) {
        try { await f(); r.push("résolu"); } catch (e) { r.push(typeof e === "string" ? e : "?"); }
      }
      return r;
    });
    assert.deepEqual(bizarres, [REFUSEE, REFUSEE, REFUSEE]);
  } finally {
    await essai.fermer();
  }
});

test("un fetch remplacé par la page après le chargement ne change rien aux demandes", async () => {
  const essai = await page();
  try {
    banc.pont.repondre(() => ({ statut: 200, corps: { suspendu: true } }));
    const vu = await essai.page.evaluate(async () => {
      window.appelsRemplacant = 0;
      window.fetch = () => { window.appelsRemplacant += 1; return Promise.reject(new Error("x")); };
      return { reponse: await window.__VELK_BUREAU__.pause(), remplacant: window.appelsRemplacant };
    });
    assert.deepEqual(vu, { reponse: { suspendu: true }, remplacant: 0 });
    assert.deepEqual(banc.pont.demandes().map((q) => `${q.methode} ${q.chemin}`), ["POST /envois/pause"]);
  } finally {
    await essai.fermer();
  }
});

test("un Blob, un File ou un formulaire avec fichier vont au pont en octets; le reste tel quel",
  async () => {
    const essai = await page();
    try {
      banc.pont.repondre(() => ({ statut: 200, corps: { recu: true } }));
      const pontAdresse = banc.pont.adresse;
      const vu = await essai.page.evaluate(async (p) => {
        const r = {};
        const xhr = (chemin, corps, type) => new Promise((fini) => {
          const x = new XMLHttpRequest();
          x.open("POST", p + chemin);
          if (type) x.setRequestHeader("Content-Type", type);
          x.onloadend = () => fini(x.status);
          x.send(corps);
        });
        // Abandoned while its bytes are read: it never leaves.
        const abandon = new XMLHttpRequest();
        abandon.open("POST", p + "abandon");
        abandon.send(new Blob(["a"]));
        abandon.abort();
        try {
          const s = new XMLHttpRequest();
          s.open("POST", p + "synchrone", false);
          s.send(new Blob(["s"]));
          r.synchrone = "envoyé";
        } catch (e) {
          r.synchrone = e.name;
        }
        const formulaire = new FormData();
        formulaire.append("titre", "Prise");
        formulaire.append("son", new File([new Uint8Array([82, 73, 70, 70, 0, 255])], "a.wav",
          { type: "audio/wav" }));
        const textes = new FormData();
        textes.append("titre", "seul");
        const statut = async (q) => (await q).status;
        r.statuts = [
          await statut(fetch(p + "blob", { method: "POST",
            body: new Blob(["abc"], { type: "text/plain" }) })),
          await statut(fetch(p + "fichier", { method: "POST",
            body: new File(["wav"], "b.wav", { type: "audio/wav" }) })),
          await statut(fetch(p + "formulaire", { method: "POST", body: formulaire })),
          await statut(fetch(new Request(p + "requete", { method: "POST",
            body: new Blob(["req"]) }))),
          await xhr("xhr", new Blob(["xhr"], { type: "audio/x-aiff" })),
          await xhr("xhr-type", new Blob(["t"], { type: "audio/wav" }), "application/octet-stream"),
          await xhr("xhr-formulaire", formulaire),
          await statut(fetch(p + "texte", { method: "POST", body: "texte" })),
          await statut(fetch(p + "textes", { method: "POST", body: textes })),
          await statut(fetch("/envoi", { method: "POST", body: new Blob(["site"]) })),
          await statut(fetch(new Request(p + "lecture"))),
        ];
        return r;
      }, pontAdresse);
      assert.deepEqual(vu, { synchrone: "NetworkError", statuts: Array(11).fill(200) });

      const recu = Object.fromEntries(banc.pont.demandes().map((q) => [q.chemin.slice(1), q]));
      assert.deepEqual(Object.keys(recu).sort(), ["blob", "fichier", "formulaire", "lecture",
        "requete", "texte", "textes", "xhr", "xhr-formulaire", "xhr-type"]);
      assert.equal(recu.lecture.methode, "GET");
      const octets = (nom) => recu[nom].corps.toString("latin1");
      assert.deepEqual(["blob", "fichier", "requete", "xhr", "xhr-type", "texte"].map(
        (n) => [n, octets(n), recu[n].type]), [
        ["blob", "abc", "text/plain"], ["fichier", "wav", "audio/wav"], ["requete", "req", null],
        ["xhr", "xhr", "audio/x-aiff"], ["xhr-type", "t", "application/octet-stream"],
        ["texte", "texte", "text/plain;charset=UTF-8"],
      ]);
      for (const n of ["formulaire", "xhr-formulaire", "textes"]) {
        const frontiere = /^multipart\/form-data; boundary=(.+)$/.exec(recu[n].type)?.[1];
        assert.ok(frontiere, `${n} : ${recu[n].type}`);
        assert.ok(octets(n).includes(frontiere));
      }
      for (const n of ["formulaire", "xhr-formulaire"]) {
        assert.match(octets(n), /filename="a\.wav"\r\nContent-Type: audio\/wav\r\n\r\nRIFF\x00\xff/);
        assert.match(octets(n), /name="titre"\r\n\r\nPrise/);
      }

      // What the engine was handed: bytes for the bridge, the page's own bodies elsewhere.
      const genres = Object.fromEntries((await essai.corps()).map(
        (c) => [new URL(c.adresse, ORIGINE_SITE).pathname.slice(1), `${c.voie} ${c.genre}`]));
      assert.deepEqual(genres, {
        blob: "fetch ArrayBuffer", fichier: "fetch ArrayBuffer", formulaire: "fetch ArrayBuffer",
        requete: "fetch ArrayBuffer", xhr: "xhr ArrayBuffer", "xhr-type": "xhr ArrayBuffer",
        "xhr-formulaire": "xhr ArrayBuffer", texte: "fetch String", textes: "fetch FormData",
        envoi: "fetch Blob",
      });
    } finally {
      await essai.fermer();
    }
  });

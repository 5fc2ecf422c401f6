// Harness of the page tests: the program's embedded pages in Debian's headless Chromium, driven
// by playwright-core (never a browser download).
//
//   const navigateur = await lancer();
//   const essai = await ouvrir(navigateur, options);   // a fresh context and page
//   await essai.aller("ouverture.html?vers=...");       // https://pages.test/<path>
//   ...
//   await essai.fermer();  await navigateur.close();
//
// What a page gets, as the program's shell gives it:
// - Assets: https://pages.test/** is answered from the folder that tests/pages/ecrire_actifs
//   wrote from the program's asset table (VELK_ACTIFS_PAGES), with each asset's content type;
//   a key that is not in the table gets 404. Every request is kept in `essai.requetes`
//   ({cle, adresse, methode, genre: Chromium's resource type, referent: the Referer or null}).
//   Options: `pages` ({"/key": html}) serves fixture documents beside the table; `absents`
//   (keys) answers those keys 404 as if the table lacked them; `retenus` (keys) holds their
//   requests in `essai.actifsRetenus` ({cle, liberer()}) until the test lets them through.
// - The site's origin: `window.__VELK_SITE__`, installed first by the very script the shell
//   installs (written by the same tool for each origin the ctest fixture names). `site` option:
//   the origin (default ORIGINE_SITE), or null for a page without it.
// - The shell's page global `window.__VELK_COQUILLE__` (invoke, listen, fenetreCourante), a
//   stand-in whose replies the test sets per command, before the page loads with the `reponses`
//   option or later with `essai.repondre(nom, reponse)`:
//     {valeur: v}        resolves with v;
//     {erreur: "texte"}  rejects with the text;
//     a function         called in the page with the arguments (its source is sent);
//     "attente"          left pending: `essai.regler(i, {valeur} | {erreur})` settles the i-th
//                        pending call (`essai.enAttente()` lists them), in any order;
//   a command without a reply rejects with "Command {nom} not found". `essai.appels()` gives
//   every call in order ({nom, args}; "#focus" for fenetreCourante().setFocus()).
//   `essai.emettre(nom, payload)` delivers an event to the page's listeners as {event, id,
//   payload}; a listener that throws does not keep the others from it.
// - The real page global instead (`natif` option): the shell's own scripts (SCRIPTS_COQUILLE,
//   all in the page's world here) over a stand-in of the shell's message handler, `natif(nom,
//   args)` run in the page for each message (its source is sent) and answering what the handler
//   would: a value, a promise, or a throw (the handler's rejection). `essai.appels()` then lists
//   the messages; `essai.emettre` goes through the shell's own delivery function. `natif: null`:
//   the real scripts with no handler at all, as in a window the shell gives none.
// - The service's site (https://site.test/**): `essai.site(f)` decides each request, f(requete)
//   giving a status, {statut, corps, type}, "coupe" (the connection fails) or "attente" (held
//   until `essai.retenues[i].repondre(...)` with the same kinds of answer). Default: "coupe".
//   Its requests are kept in `essai.requetesSite` ({adresse, methode, entetes}). Any other
//   address fails as if the network had none.
// - `essai.echanges()`: every fetch of the page ({adresse, mode, cache, etat}) with its state
//   ("attente", "ok", "ko"); once a fetch reads "ok" or "ko" here, the page's own handlers of
//   it have run.
// - Browser options: `horloge` (true: page.clock installed before the load and stopped at
//   2026-01-15 10:00 Paris time; time moves only by essai.page.clock.runFor), Europe/Paris time zone and French locale
//   always, `agent` (user agent), `plateforme` (navigator.platform), `mouvementReduit`, `echelle`
//   (device scale factor), `horsLigne`, `taille` ({width, height}).
// - `essai.corps()`: the body of each fetch and XMLHttpRequest as it reached the engine
//   ({voie, adresse, genre}: the body's kind, "Blob", "ArrayBuffer", "String"...).
// - `essai.capture(nom)`: a screenshot kept in the build folder (VELK_CAPTURES_PAGES).
// - `essai.policesRendues(selecteur)`: the fonts Chromium drew the element's text with
//   ([{famille, web, glyphes}], `web` true for a font of the page's own @font-face).
// - `attendre(f, texte)`: polls f() until it holds, for at most 10 s of real time.
// - The main window's hook script (`crochet` option): the asset /crochet-bureau.js, preceded by
//   the two lines the program puts before it ({protocole, adresse}: the values of the two globals,
//   true and the bridge's address by default; null leaves a line out). It runs after the
//   stand-in page global, so the fetch it saves is the observed one. `coquille: false` leaves the
//   page global out. `pont`: a fake bridge (pont-factice.mjs) that the page reaches over the
//   network, its certificate accepted; `lancer({ arguments: ARGUMENTS_PONT })` lets public
//   pages reach it on the loopback.

import { readFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { setTimeout as dormir } from "node:timers/promises";

const { chromium } = await import("playwright-core").catch((e) => {
  throw new Error(`playwright-core manque dans tests/pages/node_modules : lance scripts/installer (${e.message})`);
});

export const ORIGINE_PAGES = "https://pages.test";
export const ORIGINE_SITE = "https://site.test";

const DOSSIER_ACTIFS = process.env.VELK_ACTIFS_PAGES;
if (!DOSSIER_ACTIFS) {
  throw new Error("VELK_ACTIFS_PAGES manque : lance ces essais par ctest (étiquette pages)");
}
const DOSSIER_CAPTURES = process.env.VELK_CAPTURES_PAGES ??
  path.join(DOSSIER_ACTIFS, "..", "captures");
const manifeste = JSON.parse(readFileSync(path.join(DOSSIER_ACTIFS, "actifs.json"), "utf8"));

// The site-origin script of the shell for `origine`, as the fixture wrote it.
export function scriptSite(origine) {
  const script = manifeste.globales_site[origine];
  if (script === undefined) {
    throw new Error(`aucun script d'origine pour ${origine} : ajoute-la à pages.actifs`);
  }
  return script;
}

export const ORIGINES_ECRITES = Object.keys(manifeste.globales_site);

// The scripts of the shell's page global, in their order: [{nom, texte, monde}].
export const SCRIPTS_COQUILLE = manifeste.scripts_coquille ?? [];

// Chromium holds a public page's requests to the loopback (where the fake bridge listens) behind
// a permission no headless run can give.
export const ARGUMENTS_PONT = [
  "--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights," +
    "PrivateNetworkAccessRespectPreflightResults,BlockInsecurePrivateNetworkRequests",
];

export async function lancer(options = {}) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    // As root, on a machine without a network: no sandbox, no GPU, no call home.
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...(options.arguments ?? []),
    ],
  });
}

export async function attendre(f, texte = "condition", limiteMs = 10000) {
  const fin = Date.now() + limiteMs;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > fin) throw new Error(`attente dépassée : ${texte}`);
    await dormir(20);
  }
}

// In the page, before its own scripts: the fetch observer and the stand-in page global.
function installerDansLaPage({ reponses, plateforme, coquille, reelle, natif }) {
  const echanges = [];
  // What each request carried as its body when it reached the engine: {voie: "fetch" | "xhr",
  // adresse, genre: "Blob", "ArrayBuffer", "String", "Request" (a request object alone)...}.
  const corps = [];
  const genre = (c) => (typeof c === "string" ? "String"
    : Object.prototype.toString.call(c).slice(8, -1));
  const vraiFetch = window.fetch;
  window.fetch = function (entree, init) {
    const e = {
      adresse: String(entree instanceof Request ? entree.url : entree),
      mode: init?.mode ?? null,
      cache: init?.cache ?? null,
      etat: "attente",
    };
    echanges.push(e);
    if (init?.body !== undefined && init?.body !== null) {
      corps.push({ voie: "fetch", adresse: e.adresse, genre: genre(init.body) });
    } else if (entree instanceof Request && entree.body !== null) {
      corps.push({ voie: "fetch", adresse: e.adresse, genre: "Request" });
    }
    const p = vraiFetch.call(this, entree, init);
    p.then(() => { e.etat = "ok"; }, () => { e.etat = "ko"; });
    return p;
  };

  const { open: ouvrirXhr, send: envoyerXhr } = XMLHttpRequest.prototype;
  const adressesXhr = new WeakMap();
  XMLHttpRequest.prototype.open = function (methode, url) {
    adressesXhr.set(this, String(new URL(url, document.baseURI)));
    return ouvrirXhr.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function (c) {
    if (c !== undefined && c !== null) {
      corps.push({ voie: "xhr", adresse: adressesXhr.get(this), genre: genre(c) });
    }
    return envoyerXhr.apply(this, arguments);
  };

  if (plateforme !== null) {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => plateforme });
  }

  const appels = [];
  const attentes = [];
  const ecoutes = new Map();
  let numeroEcoute = 0;
  const table = new Map();
  const decoder = (r) => (r && typeof r === "object" && "fonction" in r
    ? (0, eval)(`(${r.fonction})`) : r);
  for (const [nom, r] of Object.entries(reponses)) table.set(nom, decoder(r));

  const invoke = (nom, args = {}) => {
    appels.push({ nom, args });
    const r = table.get(nom);
    if (r === undefined) return Promise.reject(`Command ${nom} not found`);
    if (r === "attente") {
      return new Promise((ok, ko) => attentes.push({ nom, args, ok, ko, regle: false }));
    }
    if (typeof r === "function") {
      try { return Promise.resolve(r(args)); } catch (err) { return Promise.reject(String(err)); }
    }
    return "erreur" in r ? Promise.reject(r.erreur) : Promise.resolve(r.valeur ?? null);
  };
  const listen = (nom, rappel) => {
    const id = ++numeroEcoute;
    const liste = ecoutes.get(nom) ?? [];
    liste.push({ id, rappel });
    ecoutes.set(nom, liste);
    return Promise.resolve(() => {
      ecoutes.set(nom, (ecoutes.get(nom) ?? []).filter((x) => x.id !== id));
    });
  };
  const fenetre = Object.freeze({
    setFocus: () => { appels.push({ nom: "#focus" }); return Promise.resolve(); },
  });
  const figer = (nom, valeur) => Object.defineProperty(window, nom,
    { value: valeur, writable: false, configurable: false, enumerable: false });
  if (reelle && natif) {
    // The shell's message handler: the real scripts that follow post to it.
    const repondre = (0, eval)(`(${natif})`);
    window.webkit = { messageHandlers: { velkcoquille: {
      postMessage(texte) {
        const message = JSON.parse(texte);
        appels.push(message);
        return Promise.resolve().then(() => repondre(message.nom, message.args));
      },
    } } };
  } else if (!reelle && coquille) {
    figer("__VELK_COQUILLE__", Object.freeze({ invoke, listen, fenetreCourante: () => fenetre }));
  }
  figer("__VELK_ESSAI__", Object.freeze({
    echanges: () => echanges.map((e) => ({ ...e })),
    corps: () => corps.map((c) => ({ ...c })),
    appels: () => JSON.parse(JSON.stringify(appels)),
    enAttente: () => attentes.map((a, i) => ({ i, nom: a.nom, args: a.args, regle: a.regle })),
    regler(i, r) {
      const a = attentes[i];
      if (!a || a.regle) throw new Error(`aucun appel en attente n° ${i}`);
      a.regle = true;
      if ("erreur" in r) a.ko(r.erreur); else a.ok(r.valeur ?? null);
    },
    repondre(nom, r) { table.set(nom, decoder(r)); },
    ecoutes: () => Object.fromEntries([...ecoutes].map(([n, l]) => [n, l.length])),
    emettre(nom, payload) {
      if (reelle) {
        // As the shell evaluates it in the page.
        if (window.__VELK_COQUILLE_EVT__) {
          window.__VELK_COQUILLE_EVT__(JSON.parse(JSON.stringify(nom)), JSON.parse(JSON.stringify(payload ?? null)));
        }
        return;
      }
      for (const { id, rappel } of (ecoutes.get(nom) ?? []).slice()) {
        try { rappel({ event: nom, id, payload }); }
        catch (err) { setTimeout(() => { throw err; }, 0); }
      }
    },
  }));
}

// The text the main window runs at the start of each page: the two lines, then the hook script
// as the asset table holds it.
export const ADRESSE_PONT_LINUX = "velk-bureau://localhost/";
export const texteCrochet = () =>
  readFileSync(path.join(DOSSIER_ACTIFS, "crochet-bureau.js"), "utf8");
function scriptCrochet(crochet, pont) {
  const { protocole = true, adresse = pont ? pont.adresse : ADRESSE_PONT_LINUX } =
    crochet === true ? {} : crochet;
  let texte = "";
  if (protocole !== null) texte += `window.__VELK_PONT_PROTOCOLE__ = ${JSON.stringify(protocole)};\n`;
  if (adresse !== null) texte += `window.__VELK_PONT_ADRESSE__ = ${JSON.stringify(adresse)};\n`;
  return texte + texteCrochet();
}

const encoderReponse = (r) => (typeof r === "function" ? { fonction: r.toString() } : r);

class Essai {
  constructor(contexte, page) {
    this.contexte = contexte;
    this.page = page;
    this.requetes = [];
    this.requetesSite = [];
    this.retenues = [];
    this.actifsRetenus = [];
    this.decider = () => "coupe";
  }

  site(f) { this.decider = f; }

  async aller(chemin, options = {}) {
    return this.page.goto(`${ORIGINE_PAGES}/${chemin}`, options);
  }

  echanges() { return this.page.evaluate(() => window.__VELK_ESSAI__.echanges()); }
  corps() { return this.page.evaluate(() => window.__VELK_ESSAI__.corps()); }
  appels() { return this.page.evaluate(() => window.__VELK_ESSAI__.appels()); }
  enAttente() { return this.page.evaluate(() => window.__VELK_ESSAI__.enAttente()); }
  regler(i, r) { return this.page.evaluate(([i, r]) => window.__VELK_ESSAI__.regler(i, r), [i, r]); }
  repondre(nom, r) {
    return this.page.evaluate(([n, r]) => window.__VELK_ESSAI__.repondre(n, r),
      [nom, encoderReponse(r)]);
  }
  emettre(nom, payload) {
    return this.page.evaluate(([n, p]) => window.__VELK_ESSAI__.emettre(n, p), [nom, payload]);
  }

  async capture(nom) {
    mkdirSync(DOSSIER_CAPTURES, { recursive: true });
    await this.page.screenshot({ path: path.join(DOSSIER_CAPTURES, `${nom}.png`) });
  }

  async policesRendues(selecteur) {
    const cdp = await this.contexte.newCDPSession(this.page);
    try {
      await cdp.send("DOM.enable");
      await cdp.send("CSS.enable");
      const { root } = await cdp.send("DOM.getDocument");
      const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: selecteur });
      if (!nodeId) throw new Error(`aucun élément ${selecteur}`);
      const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
      return fonts.map((f) => ({ famille: f.familyName, web: f.isCustomFont, glyphes: f.glyphCount }));
    } finally {
      await cdp.detach();
    }
  }

  async fermer() { await this.contexte.close(); }
}

async function servirSite(route, reponse) {
  if (reponse === "coupe") return route.abort("connectionrefused");
  const r = typeof reponse === "number" ? { statut: reponse } : reponse;
  return route.fulfill({
    status: r.statut ?? 200,
    contentType: r.type ?? "text/html; charset=utf-8",
    body: r.corps ?? `<!doctype html><meta charset="utf-8"><title>Site</title><p>site ${r.statut ?? 200}</p>`,
  });
}

export async function ouvrir(navigateur, options = {}) {
  const contexte = await navigateur.newContext({
    timezoneId: "Europe/Paris",
    locale: "fr-FR",
    userAgent: options.agent,
    reducedMotion: options.mouvementReduit ? "reduce" : "no-preference",
    deviceScaleFactor: options.echelle ?? 1,
    offline: options.horsLigne ?? false,
    viewport: options.taille ?? { width: 1280, height: 820 },
    ignoreHTTPSErrors: options.pont !== undefined,
  });
  const page = await contexte.newPage();
  const essai = new Essai(contexte, page);

  const origine = options.site === undefined ? ORIGINE_SITE : options.site;
  if (origine !== null) await contexte.addInitScript({ content: scriptSite(origine) });
  const reponses = Object.fromEntries(
    Object.entries(options.reponses ?? {}).map(([n, r]) => [n, encoderReponse(r)]));
  const reelle = options.natif !== undefined;
  const natif = options.natif ? options.natif.toString() : null;
  await contexte.addInitScript(installerDansLaPage,
    { reponses, plateforme: options.plateforme ?? null, coquille: options.coquille !== false,
      reelle, natif });
  if (reelle) {
    for (const script of SCRIPTS_COQUILLE) await contexte.addInitScript({ content: script.texte });
  }
  if (options.crochet) {
    await contexte.addInitScript({ content: scriptCrochet(options.crochet, options.pont) });
  }

  // Routes run last-registered first: the catch-all goes in first. The fake bridge is reached
  // over the network.
  const hors = options.pont ? (u) => u.origin !== options.pont.origine : "**/*";
  await contexte.route(hors, (route) => route.abort("internetdisconnected"));
  await contexte.route(`${ORIGINE_SITE}/**`, async (route) => {
    const requete = route.request();
    essai.requetesSite.push({
      adresse: requete.url(), methode: requete.method(), entetes: await requete.allHeaders(),
    });
    const reponse = essai.decider(requete);
    if (reponse !== "attente") return servirSite(route, reponse);
    await new Promise((fini) => {
      essai.retenues.push({
        adresse: requete.url(),
        repondre: (r) => servirSite(route, r).then(fini, fini),
      });
    });
  });
  const fixtures = options.pages ?? {};
  const absents = new Set(options.absents ?? []);
  const retenus = new Set(options.retenus ?? []);
  await contexte.route(`${ORIGINE_PAGES}/**`, async (route) => {
    const requete = route.request();
    const cle = new URL(requete.url()).pathname;
    // Kept in the order they come; the Referer is read after.
    const vue = {
      cle, adresse: requete.url(), methode: requete.method(), genre: requete.resourceType(),
      referent: null,
    };
    essai.requetes.push(vue);
    vue.referent = (await requete.allHeaders()).referer ?? null;
    if (retenus.has(cle)) {
      await new Promise((liberer) => essai.actifsRetenus.push({ cle, liberer }));
    }
    if (Object.hasOwn(fixtures, cle)) {
      return route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: fixtures[cle] });
    }
    const actif = absents.has(cle) ? undefined : manifeste.actifs[cle];
    if (!actif) return route.fulfill({ status: 404, contentType: "text/plain", body: "" });
    return route.fulfill({
      status: 200,
      contentType: actif.type,
      body: readFileSync(path.join(DOSSIER_ACTIFS, cle.slice(1))),
    });
  });

  if (options.horloge) {
    // Stopped: time moves only when the test runs it. It flows between the two calls, so the
    // stop lies a minute ahead of the start.
    const debut = new Date("2026-01-15T09:59:00+01:00");
    await page.clock.install({ time: debut });
    await page.clock.pauseAt(new Date(debut.getTime() + 60000));
  }
  return essai;
}

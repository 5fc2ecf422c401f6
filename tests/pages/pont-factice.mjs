// A fake local bridge for the hook script's tests: an HTTPS server on the loopback, reached by
// the page at https://velk-bureau.localhost:{port}/ (Chromium sends every *.localhost name to
// the loopback), with a certificate made by openssl when it starts.
//
//   const pont = await lancerPont();          // pont.adresse, pont.origine
//   pont.repondre((q) => ({ statut: 200, corps: { ok: true } }));
//   ... pont.requetes ...                     // {methode, chemin, origine, type, corps: Buffer}
//   await pont.fermer();
//
// It keeps the bridge's frame: the paint signal answered 204 from anywhere; a request whose
// Origin is not the site's refused 403 without the CORS headers (so the page cannot read it);
// OPTIONS answered 204; every other reply with the CORS headers for the site. The test decides
// the rest: `repondre(f)`, f(requete) giving {statut, corps (a value sent as JSON, or a text
// with `brut: true`), type, sansCors: true (the page cannot read it), couper: true (the
// connection is cut without a reply)}; without it, 404 with the bridge's sentence. Every request is kept,
// the paint signal and the refused ones included.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";

import { after, before } from "node:test";

import { ARGUMENTS_PONT, ORIGINE_SITE, lancer, ouvrir } from "./soutien.mjs";

const HOTE = "velk-bureau.localhost";

function certificat() {
  const dossier = mkdtempSync(path.join(tmpdir(), "velk-pont-"));
  try {
    const cle = path.join(dossier, "cle.pem");
    const cert = path.join(dossier, "cert.pem");
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", cle, "-out", cert, "-days", "2", "-subj", `/CN=${HOTE}`,
      "-addext", `subjectAltName=DNS:${HOTE}`,
    ], { stdio: "ignore" });
    return { key: readFileSync(cle), cert: readFileSync(cert) };
  } finally {
    rmSync(dossier, { recursive: true, force: true });
  }
}

export async function lancerPont({ origineSite = ORIGINE_SITE } = {}) {
  const requetes = [];
  let decider = null;
  const hoteSite = new URL(origineSite).hostname;

  const serveur = createServer(certificat(), (req, res) => {
    const morceaux = [];
    req.on("data", (m) => morceaux.push(m));
    req.on("end", () => {
      const q = {
        methode: req.method,
        chemin: req.url,
        origine: req.headers.origin ?? null,
        type: req.headers["content-type"] ?? null,
        corps: Buffer.concat(morceaux),
      };
      requetes.push(q);
      const entetes = { "Cache-Control": "no-store", Vary: "Origin" };
      const cors = {
        "Access-Control-Allow-Origin": origineSite,
        "Access-Control-Allow-Methods": "GET, POST",
        "Access-Control-Allow-Headers": "Content-Type",
        "Access-Control-Max-Age": "600",
      };
      const envoyer = (statut, corps, type, avecCors) => {
        const h = { ...entetes, ...(avecCors ? cors : {}) };
        if (corps !== undefined) h["Content-Type"] = type ?? "application/json; charset=utf-8";
        res.writeHead(statut, h);
        res.end(corps);
      };
      if (req.method === "GET" && q.chemin.split("?")[0] === "/peint") {
        return envoyer(204, undefined, undefined, false);
      }
      if (q.origine !== origineSite) {
        return envoyer(403, JSON.stringify({ erreur: `Le pont VELK n'est offert qu'à ${hoteSite}.` }),
          undefined, false);
      }
      if (req.method === "OPTIONS") return envoyer(204, undefined, undefined, true);
      const r = decider ? decider(q) : null;
      if (!r) {
        return envoyer(404, JSON.stringify({ erreur: "Le pont VELK ne connaît pas cette demande." }),
          undefined, true);
      }
      if (r.couper) return req.socket.destroy();
      const statut = r.statut ?? 200;
      const corps = r.corps === undefined ? undefined
        : r.brut ? String(r.corps) : JSON.stringify(r.corps);
      return envoyer(statut, statut === 204 ? undefined : corps, r.type, !r.sansCors);
    });
  });
  await new Promise((ok, ko) => {
    serveur.once("error", ko);
    serveur.listen(0, "127.0.0.1", ok);
  });
  const port = serveur.address().port;
  return {
    origine: `https://${HOTE}:${port}`,
    adresse: `https://${HOTE}:${port}/`,
    requetes,
    // The requests the page made, the paint signal and preflights left out.
    demandes: () => requetes.filter((q) => q.methode !== "OPTIONS" && q.chemin !== "/peint"),
    repondre(f) { decider = f; },
    oublier() { requetes.length = 0; decider = null; },
    fermer: () => new Promise((ok) => {
      serveur.closeAllConnections?.();
      serveur.close(() => ok());
    }),
  };
}

// What the hook script's tests share: per test file one browser and one fake bridge, and a page
// of the site with the hook script (`ouvrir` options, and {origine: the same page at
// ORIGINE_AUTRE, chemin, adresse: any address to load, decider: the site's answers}).
export const ORIGINE_AUTRE = "https://autre.test";

export function avecCrochet(corpsPage) {
  const banc = { navigateur: null, pont: null };
  before(async () => {
    banc.navigateur = await lancer({ arguments: ARGUMENTS_PONT });
    banc.pont = await lancerPont();
  });
  after(async () => {
    await banc.navigateur?.close();
    await banc.pont?.fermer();
  });
  banc.page = async (options = {}) => {
    const { origine = ORIGINE_SITE, chemin = "/app/projects", adresse, decider, ...reste } =
      options;
    banc.pont.oublier();
    const essai = await ouvrir(banc.navigateur, { crochet: true, pont: banc.pont, ...reste });
    essai.site(decider ?? (() => ({ statut: 200, corps: corpsPage })));
    await essai.contexte.route(`${ORIGINE_AUTRE}/**`,
      (route) => route.fulfill({ status: 200, contentType: "text/html", body: corpsPage }));
    await essai.page.goto(adresse ?? `${origine}${chemin}`);
    return essai;
  };
  return banc;
}

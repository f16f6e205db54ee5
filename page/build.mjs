// Builds the page into a folder of the caller's choice:
//
//   node build.mjs <output folder> [<cache folder>]
//
// The program's build calls this with folders inside its own build tree, so
// several builds of one checkout can run at once and none writes into the
// source tree. No configuration file is loaded: Vite would bundle it into a
// temporary file beside itself.
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { build } from 'vite';

const [outDir, cacheDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: node build.mjs <output folder> [<cache folder>]');
  process.exit(2);
}

const root = path.dirname(fileURLToPath(import.meta.url));

await build({
  root,
  configFile: false,
  envFile: false,
  publicDir: false,
  logLevel: 'warn',
  cacheDir: path.resolve(cacheDir || path.join(outDir, '..', 'page-vite-cache')),
  build: {
    outDir: path.resolve(outDir),
    emptyOutDir: true,
    // One script module and nothing else: no preload helper, no inlined assets.
    modulePreload: false,
    assetsInlineLimit: 0,
    target: 'es2020',
    reportCompressedSize: false,
  },
});

// Serves the built page (dist/) on the loopback host, as the development address does: exactly the
// four page files, with "/" as the document. Opened in a plain browser the page runs in preview mode;
// add "?first" for the first screen.
//
//   npm run build && npm run preview        (http://127.0.0.1:1420/)
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const FILES = {
    '/index.html': 'text/html; charset=utf-8',
    '/assets/index-CBHs8LVZ.js': 'text/javascript; charset=utf-8',
    '/assets/index-zq-sTKDA.css': 'text/css; charset=utf-8',
    '/icon.svg': 'image/svg+xml',
};

export async function serve_dist(dist, port = 0) {
    const server = createServer(async (request, response) => {
        let key = new URL(request.url, 'http://localhost').pathname;
        if (key === '/') key = '/index.html';
        const type = FILES[key];
        if (!type) {
            response.writeHead(404).end();
            return;
        }
        try {
            const body = await readFile(path.join(dist, key));
            response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' }).end(body);
        } catch {
            response.writeHead(404).end();
        }
    });
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', resolve);
    });
    return server;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
    const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), 'dist');
    const server = await serve_dist(dist, 1420);
    console.log(`Serving ${dist} at http://127.0.0.1:${server.address().port}/`);
}

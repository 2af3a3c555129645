// The peer of the whole-program import benchmark: LangChain.js's own
// loader, splitter and clients import a folder of Markdown notes into an
// Ollama and a Qdrant (the vemo-standins stand-ins when the benchmark runs
// it), the way its documentation composes them: every .md file read by a
// TextLoader under a DirectoryLoader, split by RecursiveCharacterTextSplitter,
// embedded by OllamaEmbeddings and stored by QdrantVectorStore in a new
// collection. OllamaEmbeddings sends every chunk in one embedding request
// and QdrantVectorStore stores them in one upsert; nothing is made durable
// on this side.
//
//   node bench/peer/import.mjs FOLDER OLLAMA_URL QDRANT_URL COLLECTION MODEL
//
// Prints one line of JSON ({"documents":…,"chunks":…}) and exits 0 when
// every chunk is stored; anything else exits 1 with the error on stderr.
import { DirectoryLoader } from "@langchain/classic/document_loaders/fs/directory";
import { TextLoader } from "@langchain/classic/document_loaders/fs/text";
import { OllamaEmbeddings } from "@langchain/ollama";
import { QdrantVectorStore } from "@langchain/qdrant";
import { RecursiveCharacterTextSplitter } from "@langchain/textsplitters";

const [folder, ollamaURL, qdrantURL, collectionName, model] = process.argv.slice(2);
if (!folder || !ollamaURL || !qdrantURL || !collectionName || !model) {
  console.error("usage: import.mjs FOLDER OLLAMA_URL QDRANT_URL COLLECTION MODEL");
  process.exit(2);
}

try {
  const loader = new DirectoryLoader(folder, { ".md": (path) => new TextLoader(path) });
  const documents = await loader.load();
  const splitter = new RecursiveCharacterTextSplitter({ chunkSize: 1000, chunkOverlap: 200 });
  const chunks = await splitter.splitDocuments(documents);
  const embeddings = new OllamaEmbeddings({ model, baseUrl: ollamaURL });
  await QdrantVectorStore.fromDocuments(chunks, embeddings, { url: qdrantURL, collectionName });
  console.log(JSON.stringify({ documents: documents.length, chunks: chunks.length }));
} catch (err) {
  console.error(err?.stack ?? String(err));
  process.exit(1);
}

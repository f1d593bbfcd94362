import { createRoot } from "react-dom/client";
import { Root } from "./chrome/Root";
import "./chrome/i18n/i18n";
import { queryClient } from "./studio/runtime/queryClient";
import "./index.css";

const container = document.getElementById("root");
if (!container) throw new Error("The page has no element with id 'root'");
createRoot(container).render(<Root queryClient={queryClient} />);

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./bridge";
import App from "./App";
import { PageBoundary } from "./workspace/PageBoundary";
import "./styles.css";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PageBoundary>
      <App />
    </PageBoundary>
  </StrictMode>,
);
